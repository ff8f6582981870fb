set(deps mini_window)
