set(deps mini_gameio torvek_fixtures)
