"""Test stand-in for onnxruntime 1.23.2: runs the model file through OpenCV's ONNX importer and
writes a profile of "Node" events like the real runtime's.

Its behaviour is set through the environment, so probe processes started by the sidecar see it too:
- ORT_STANDIN_PROVIDERS: the available providers, comma-separated (default CPUExecutionProvider).
- ORT_STANDIN_CUDA: what CUDA does when a session asks for it:
  "" (runs its nodes), "fail_create", "fail_run", "not_registered", "wrong_device",
  "no_fallback_switch", "cpu_nodes" (registered, but every node runs on the CPU; with the CPU
  fallback disabled the session cannot be created).
- ORT_STANDIN_PROFILE: "" (a valid profile), "garbage" (unreadable), "list" (a bare event list).
- ORT_STANDIN_PRELOAD: "fail" makes the CUDA library preload fail.
"""

import json
import os
import time

__version__ = "1.23.2"

CUDA = "CUDAExecutionProvider"
CPU = "CPUExecutionProvider"


def _mode(name):
    return os.environ.get(name, "")


def get_available_providers():
    listed = os.environ.get("ORT_STANDIN_PROVIDERS", CPU)
    return [p for p in listed.split(",") if p]


def preload_dlls(cuda=True, cudnn=True, msvc=True, directory=None):
    if _mode("ORT_STANDIN_PRELOAD") == "fail":
        raise OSError("libcudnn.so.9: cannot open shared object file: No such file or directory")


def print_debug_info():
    print("onnxruntime stand-in 1.23.2, build: OpenCV dnn importer")


class GraphOptimizationLevel:
    ORT_DISABLE_ALL = 0
    ORT_ENABLE_BASIC = 1
    ORT_ENABLE_EXTENDED = 2
    ORT_ENABLE_ALL = 99


class SessionOptions:
    def __init__(self):
        self.graph_optimization_level = GraphOptimizationLevel.ORT_ENABLE_ALL
        self.intra_op_num_threads = 0
        self.enable_profiling = False
        self.profile_file_prefix = "onnxruntime_profile_"
        self.log_severity_level = 2
        self.log_verbosity_level = 0
        self.logid = ""
        self.config = {}

    def add_session_config_entry(self, key, value):
        self.config[key] = value


class NodeArg:
    def __init__(self, name, shape, type):
        self.name = name
        self.shape = shape
        self.type = type


_ELEMENT_TYPES = {1: "tensor(float)", 10: "tensor(float16)", 11: "tensor(double)", 7: "tensor(int64)",
                  6: "tensor(int32)", 2: "tensor(uint8)", 3: "tensor(int8)"}


def _value_infos(values):
    out = []
    for v in values:
        t = v.type.tensor_type
        shape = [d.dim_value if d.HasField("dim_value") else (d.dim_param or None) for d in t.shape.dim]
        out.append(NodeArg(v.name, shape, _ELEMENT_TYPES.get(t.elem_type, f"tensor(type{t.elem_type})")))
    return out


class Session:
    def __init__(self):
        self._enable_fallback = True

    def disable_fallback(self):
        if _mode("ORT_STANDIN_CUDA") == "no_fallback_switch" and CUDA in self._providers:
            raise RuntimeError("fallback switch is not available")
        self._enable_fallback = False

    def enable_fallback(self):
        self._enable_fallback = True


class InferenceSession(Session):
    def __init__(self, path_or_bytes, sess_options=None, providers=None, provider_options=None, **kwargs):
        super().__init__()
        self._path = str(path_or_bytes)
        self._options = sess_options or SessionOptions()
        try:
            self._create_inference_session(providers or [CPU])
        except RuntimeError:
            if not self._enable_fallback:
                raise
            self._create_inference_session([CPU])

    def _create_inference_session(self, providers, *args, **kwargs):
        import cv2
        import onnx

        names, options = [], {}
        for p in providers:
            name, opts = (p if isinstance(p, tuple) else (p, {}))
            if name not in get_available_providers():
                continue
            names.append(name)
            options[name] = {k: str(v) for k, v in opts.items()}
        mode = _mode("ORT_STANDIN_CUDA")
        no_cpu_fallback = self._options.config.get("session.disable_cpu_ep_fallback") == "1"
        if CUDA in names:
            if mode == "fail_create":
                raise RuntimeError("CUDA failure 100: no CUDA-capable device is detected")
            if mode == "cpu_nodes" and no_cpu_fallback:
                raise RuntimeError("This session contains graph nodes that are assigned to the default CPU EP, "
                                   "but fallback to CPU EP has been explicitly disabled by the user.")
            if mode == "not_registered":
                names.remove(CUDA)
                options.pop(CUDA)
            elif mode == "wrong_device":
                options[CUDA]["device_id"] = "1"
            else:
                options[CUDA].setdefault("device_id", "0")
        if not names:
            raise RuntimeError("no usable execution provider")
        model = onnx.load(self._path)
        self._net = cv2.dnn.readNetFromONNX(self._path)
        self._node_types = [n.op_type for n in model.graph.node]
        initializers = {i.name for i in model.graph.initializer}
        self._inputs = _value_infos([i for i in model.graph.input if i.name not in initializers])
        self._outputs = _value_infos(model.graph.output)
        self._providers = names
        self._provider_options = options
        self._profiling = bool(self._options.enable_profiling)
        self._events = []
        self._started = time.time()

    def get_providers(self):
        return list(self._providers)

    def get_provider_options(self):
        return {k: dict(v) for k, v in self._provider_options.items()}

    def get_inputs(self):
        return list(self._inputs)

    def get_outputs(self):
        return list(self._outputs)

    def _node_provider(self):
        if CUDA in self._providers and _mode("ORT_STANDIN_CUDA") != "cpu_nodes":
            return CUDA
        return CPU

    def run(self, output_names, input_feed, run_options=None):
        import numpy as np

        if CUDA in self._providers and self._providers[0] == CUDA and _mode("ORT_STANDIN_CUDA") == "fail_run":
            raise RuntimeError("CUDNN_STATUS_EXECUTION_FAILED while running Conv node")
        blob = np.ascontiguousarray(input_feed[self._inputs[0].name], dtype=np.float32)
        self._net.setInput(blob)
        out = self._net.forward()
        if self._profiling:
            provider = self._node_provider()
            for i, op in enumerate(self._node_types):
                self._events.append({"cat": "Node", "name": f"{op}_{i}_kernel_time", "dur": 10 + i,
                                     "args": {"op_name": op, "provider": provider}})
            self._events.append({"cat": "Session", "name": "model_run", "dur": 100, "args": {}})
        return [np.asarray(out)]

    def end_profiling(self):
        if not self._profiling:
            return ""
        self._profiling = False
        stamp = time.strftime("%Y-%m-%d_%H-%M-%S", time.localtime(self._started))
        path = f"{self._options.profile_file_prefix}_{stamp}.json"
        mode = _mode("ORT_STANDIN_PROFILE")
        with open(path, "w", encoding="utf-8") as f:
            if mode == "garbage":
                f.write("[{not json")
            elif mode == "list":
                json.dump(self._events, f)
            else:
                json.dump({"traceEvents": self._events}, f)
        return path
