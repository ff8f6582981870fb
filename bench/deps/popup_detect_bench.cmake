set(deps mini_observe torvek_fixtures OpenCV::opencv)
