set(deps mini_memory torvek_platform torvek_fixtures)
