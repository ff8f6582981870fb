set(deps mini_window torvek_fixtures)
