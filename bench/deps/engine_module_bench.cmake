# The modules find the ONNX runtime already loaded by the process that hosts
# them, as in torvek-app, so this process loads it though it calls none of it.
set(deps mini_shell mini_controller torvek_fixtures -Wl,--no-as-needed onnxruntime::onnxruntime -Wl,--as-needed)
