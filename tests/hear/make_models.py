"""Writes a stand-in transcription model folder for the tests: windows.f32, mel.f32 and two
small networks with the real models' input and output names and shapes.

The first network reads only spectral window 3 of the features. Mel band 100 (FFT bins
38 to 44, around 440 Hz) drives key 69 and the soft pedal; band 150 (bins 79 to 85, around
880 Hz) drives key 81 and the sustain pedal. A frame's activity is its band value less 1.3
(a steady tone gives about 1.74, the spread of another tone's onset at most about 1.0), and
the score of an interval (b, e) is the sum of the activities of frames b to e - 1 (a
difference of cumulative sums, so chained intervals count no frame twice) less 0.25 for
the event. The diagonal so scores -0.25, and the unread half (b > e) is left as it falls,
so that the network needs a single full-size operation. The context vector of track t is t everywhere.
The second network gives velocity round((feat[0] + feat[256]) / 2), the track of the row,
and onset and offset shifts of 0, both present.

Usage: make_models.py FOLDER [--short-s]   (--short-s: S has 89 tracks, too few values)
"""
import sys
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

folder = sys.argv[1]
short_s = '--short-s' in sys.argv[2:]

windows = np.zeros((6, 4096), np.float32)
hann = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(4096) / 4096)
for w in range(6):
    windows[w] = hann * (w + 1) / 4
windows.astype('<f4').tofile(folder + '/windows.f32')

mel = np.zeros((2049, 229), np.float32)
mel[38:45, 100] = 1.0
mel[79:86, 150] = 1.0
mel.astype('<f4').tofile(folder + '/mel.f32')

tracks = 89 if short_s else 90
band_to_track = np.zeros((229, tracks), np.float32)
bias = np.full((tracks,), -1.0, np.float32)
for band, ts in ((100, (50, 1)), (150, (62, 0))):
    for t in ts:
        band_to_track[band, t] = 1.0
        bias[t] = -1.3


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid('', 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


net = helper.make_graph(
    [
        helper.make_node('Gather', ['mel', 'three'], ['w3'], axis=3),          # [1,691,229]
        helper.make_node('Squeeze', ['w3', 'zero1'], ['x']),                   # [691,229]
        helper.make_node('MatMul', ['x', 'band_to_track'], ['xa']),
        helper.make_node('Add', ['xa', 'bias'], ['a']),                        # [691,T]
        helper.make_node('CumSum', ['a', 'zero'], ['incl']),
        helper.make_node('Sub', ['incl', 'a'], ['excl']),
        helper.make_node('Sub', ['excl', 'event_cost'], ['costed']),
        helper.make_node('Unsqueeze', ['costed', 'one1'], ['ee']),             # [691,1,T]
        helper.make_node('Unsqueeze', ['excl', 'zero1'], ['eb']),              # [1,691,T]
        helper.make_node('Sub', ['ee', 'eb'], ['S']),
        # Tied to the input so that the runtime does not fold 64 MB of constants at load time.
        helper.make_node('ReduceMin', ['mel'], ['lowest'], keepdims=0),
        helper.make_node('Mul', ['lowest', 'zero_f'], ['nothing']),
        helper.make_node('Add', ['track_ids', 'nothing'], ['ids']),
        helper.make_node('Expand', ['ids', 'ctx_shape'], ['ctx']),
    ],
    'stand_in_net',
    [helper.make_tensor_value_info('mel', TensorProto.FLOAT, [1, 691, 229, 6])],
    [helper.make_tensor_value_info('S', TensorProto.FLOAT, [691, 691, tracks]),
     helper.make_tensor_value_info('ctx', TensorProto.FLOAT, [90, 691, 256])],
    [const('three', np.int64(3)), const('zero', np.int64(0)), const('zero1', np.array([0], np.int64)),
     const('one1', np.array([1], np.int64)), const('band_to_track', band_to_track), const('bias', bias),
     const('event_cost', np.float32(0.25)), const('zero_f', np.float32(0.0)),
     const('track_ids', np.arange(90, dtype=np.float32).reshape(90, 1, 1)),
     const('ctx_shape', np.array([90, 691, 256], np.int64))])
save(net, folder + '/transkun-net.onnx')

heads = helper.make_graph(
    [
        helper.make_node('Slice', ['feat', 's0', 's1', 'axis1'], ['on0']),     # [Z,1]
        helper.make_node('Slice', ['feat', 's256', 's257', 'axis1'], ['off0']),
        helper.make_node('Add', ['on0', 'off0'], ['both']),
        helper.make_node('Mul', ['both', 'half'], ['m']),
        helper.make_node('Sub', ['ks', 'm'], ['d']),                           # [Z,128]
        helper.make_node('Mul', ['d', 'd'], ['d2']),
        helper.make_node('Neg', ['d2'], ['velocity']),
        helper.make_node('Slice', ['feat', 's0', 's4', 'axis1'], ['f4']),
        helper.make_node('Mul', ['f4', 'zero_f'], ['z4']),
        helper.make_node('Add', ['z4', 'of_const'], ['of']),
    ],
    'stand_in_heads',
    [helper.make_tensor_value_info('feat', TensorProto.FLOAT, ['Z', 768])],
    [helper.make_tensor_value_info('velocity', TensorProto.FLOAT, ['Z', 128]),
     helper.make_tensor_value_info('of', TensorProto.FLOAT, ['Z', 4])],
    [const('s0', np.array([0], np.int64)), const('s1', np.array([1], np.int64)),
     const('s4', np.array([4], np.int64)), const('s256', np.array([256], np.int64)),
     const('s257', np.array([257], np.int64)), const('axis1', np.array([1], np.int64)),
     const('half', np.float32(0.5)), const('zero_f', np.float32(0.0)),
     const('ks', np.arange(128, dtype=np.float32).reshape(1, 128)),
     const('of_const', np.array([[0.0, 0.0, 5.0, 5.0]], np.float32))])
save(heads, folder + '/transkun-heads.onnx')
