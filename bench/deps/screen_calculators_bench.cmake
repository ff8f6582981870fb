set(deps mini_layout torvek_fixtures)
