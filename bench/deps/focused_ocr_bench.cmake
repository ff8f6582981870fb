set(deps mini_observe torvek_fixtures onnxruntime::onnxruntime OpenCV::opencv)
