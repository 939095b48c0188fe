#!/usr/bin/python3
"""Tiny ONNX image classifiers for tests, made with Debian's python3-onnx.

The model takes a 1x3xSxS float RGB picture in [0, 1], averages each channel and scores
"unsafe" by how much redder than blue the picture is and "safe" the other way round:
a red picture is flagged, a blue one is not, a grey one sits at 0.5.

    /usr/bin/python3 tests/support/onnx_model.py OUT.onnx [--input-size 32]
        [--labels safe,unsafe] [--no-labels] [--outputs N] [--junk] [--huge-initializer]

--outputs N makes the model give N scores whatever its labels say; --junk writes bytes
that are no model at all; --huge-initializer gives the model weights that claim 2^31 x 2^31
values and hold none, which OpenCV 4.6 cannot read without dividing by zero. In Python:
make_model(path, ...) with the same keywords.

commit_release(root, model, ...) installs a model into a model store through the
bc-model-release tool (found through BRINDLECOVE_MODEL_RELEASE_TOOL), as an install does.
"""

import argparse
import json
import os
import subprocess
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# Debian's OpenCV 4.6 imports opset 11-13 with attribute forms of operators.
OPSET = 13
DEFAULT_LABELS = ("safe", "unsafe")
JUNK = b"this is not an ONNX model\x00\xff\x10\x08"


def _weights(outputs, steepness):
    # Rows are output scores, columns the channel means (R, G, B).
    rows = [[-steepness, 0.0, steepness], [steepness, 0.0, -steepness]]
    while len(rows) < outputs:
        rows.append([0.0, 0.0, 0.0])
    return np.array(rows[:outputs], dtype=np.float32)


def make_model(path, input_size=32, labels=DEFAULT_LABELS, include_labels=True,
               outputs=None, junk=False, steepness=5.0, huge_initializer=False):
    """Writes the model to path and returns path."""
    if junk:
        with open(path, "wb") as out:
            out.write(JUNK)
        return path
    outputs = len(labels) if outputs is None else outputs
    weights = _weights(outputs, steepness)
    bias = np.zeros(outputs, dtype=np.float32)
    nodes = [
        helper.make_node("GlobalAveragePool", ["image"], ["means"]),
        helper.make_node("Flatten", ["means"], ["flat"], axis=1),
        # Gemm with transB=1 and weights [out, in], as OpenCV 4.6 expects.
        helper.make_node("Gemm", ["flat", "weights", "bias"], ["logits"], transB=1),
        helper.make_node("Softmax", ["logits"], ["scores"], axis=1),
    ]
    graph = helper.make_graph(
        nodes,
        "colour",
        [helper.make_tensor_value_info("image", TensorProto.FLOAT,
                                       [1, 3, input_size, input_size])],
        [helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, outputs])],
        initializer=[numpy_helper.from_array(weights, "weights"),
                     numpy_helper.from_array(bias, "bias")],
    )
    if huge_initializer:
        huge = graph.initializer[0]  # the weights
        huge.ClearField("raw_data")
        huge.ClearField("float_data")
        huge.ClearField("dims")
        huge.dims.extend([2**31, 2**31])
    model = helper.make_model(graph, producer_name="brindlecove-tests",
                              opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 7
    if include_labels:
        entry = model.metadata_props.add()
        entry.key = "class_labels"
        entry.value = json.dumps(list(labels))
    if not huge_initializer:  # the checker rightly refuses a tensor without its values
        onnx.checker.check_model(model)
    onnx.save(model, path)
    return path


def commit_release(root, model, tool=None, **card):
    """Commits model into the store at root; gives the release id.

    card keywords: name, version, input_size, labels (list), flag_label, threshold,
    unmeasured (bool), unprepared (bool), owner (uid allowed besides root)."""
    tool = tool or os.environ["BRINDLECOVE_MODEL_RELEASE_TOOL"]
    args = [tool, "--root", str(root), "--model", str(model)]
    for key, value in card.items():
        option = "--" + key.replace("_", "-")
        if value is True:
            args.append(option)
        elif value is not False and value is not None:
            args += [option, ",".join(value) if isinstance(value, (list, tuple)) else str(value)]
    done = subprocess.run(args, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError("bc-model-release failed: " + done.stderr.strip())
    return done.stdout.strip()


def main(argv):
    parser = argparse.ArgumentParser(description="Writes a tiny ONNX image classifier.")
    parser.add_argument("out")
    parser.add_argument("--input-size", type=int, default=32)
    parser.add_argument("--labels", default=",".join(DEFAULT_LABELS))
    parser.add_argument("--no-labels", action="store_true")
    parser.add_argument("--outputs", type=int)
    parser.add_argument("--junk", action="store_true")
    parser.add_argument("--huge-initializer", action="store_true")
    args = parser.parse_args(argv)
    make_model(args.out, input_size=args.input_size, labels=args.labels.split(","),
               include_labels=not args.no_labels, outputs=args.outputs, junk=args.junk,
               huge_initializer=args.huge_initializer)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
