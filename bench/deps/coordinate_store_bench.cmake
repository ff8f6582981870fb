set(deps mini_coords)
