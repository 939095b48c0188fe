"""Self-tests of the ONNX model generator."""

import json
import os
import tempfile
import unittest

import onnx

import onnx_model


class OnnxModelTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def path(self, name):
        return os.path.join(self.folder.name, name)

    def metadata(self, model):
        return {entry.key: entry.value for entry in model.metadata_props}

    def test_model_names_its_labels_and_gives_one_score_each(self):
        model = onnx.load(onnx_model.make_model(self.path("m.onnx"), input_size=64))
        self.assertEqual(json.loads(self.metadata(model)["class_labels"]), ["safe", "unsafe"])
        self.assertEqual(model.opset_import[0].version, onnx_model.OPSET)
        shape = [d.dim_value for d in model.graph.input[0].type.tensor_type.shape.dim]
        self.assertEqual(shape, [1, 3, 64, 64])

    def test_broken_variants(self):
        model = onnx.load(onnx_model.make_model(self.path("n.onnx"), include_labels=False))
        self.assertNotIn("class_labels", self.metadata(model))
        model = onnx.load(onnx_model.make_model(self.path("o.onnx"), outputs=3))
        self.assertEqual(model.graph.output[0].type.tensor_type.shape.dim[1].dim_value, 3)
        with open(onnx_model.make_model(self.path("j.onnx"), junk=True), "rb") as junk:
            self.assertEqual(junk.read(), onnx_model.JUNK)
        model = onnx.load(onnx_model.make_model(self.path("h.onnx"), huge_initializer=True))
        huge = [t for t in model.graph.initializer if t.name == "weights"][0]
        self.assertEqual(list(huge.dims), [2**31, 2**31])
        self.assertEqual((huge.raw_data, list(huge.float_data)), (b"", []))

    @unittest.skipUnless(os.environ.get("BRINDLECOVE_MODEL_RELEASE_TOOL"),
                         "bc-model-release is not built")
    def test_commit_release_installs_a_prepared_release(self):
        root = self.path("image-model")
        model = onnx_model.make_model(self.path("m.onnx"))
        release = onnx_model.commit_release(root, model, threshold=0.7, owner=os.geteuid())
        with open(os.path.join(root, "current-model"), encoding="utf-8") as pointer:
            self.assertEqual(pointer.read(), release)
        folder = os.path.join(root, "releases", release)
        self.assertEqual(sorted(os.listdir(folder)),
                         ["card.json", "manifest.json", "model.mlmodel", "model.mlmodelc"])
        with open(os.path.join(folder, "card.json"), encoding="utf-8") as card:
            self.assertEqual(json.load(card)["measured"]["threshold"], 0.7)

        junk = onnx_model.make_model(self.path("j.onnx"), junk=True)
        with self.assertRaisesRegex(RuntimeError, "the file is not an ONNX model"):
            onnx_model.commit_release(root, junk, owner=os.geteuid())
        self.assertEqual(os.listdir(os.path.join(root, "releases")), [release])


if __name__ == "__main__":
    unittest.main()
