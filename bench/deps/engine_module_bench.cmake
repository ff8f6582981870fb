set(deps mini_shell mini_controller torvek_fixtures)
