set(deps mini_coords torvek_fixtures)
