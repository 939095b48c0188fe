// The test evaluates ask(...) in this service worker; it resolves with the host's reply or
// with {"error": message} when the browser could not reach the host.
const HOST = "com.brindlecove.visual_filter";

async function ask(message) {
  try {
    return await chrome.runtime.sendNativeMessage(HOST, message);
  } catch (error) {
    return {error: String(error && error.message ? error.message : error)};
  }
}

globalThis.ask = ask;
