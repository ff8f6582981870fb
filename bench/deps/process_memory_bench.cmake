set(deps torvek_platform torvek_fixtures)
