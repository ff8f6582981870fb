set(deps mini_layout)
