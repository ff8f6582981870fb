set(deps mini_coords mini_window torvek_fixtures)
