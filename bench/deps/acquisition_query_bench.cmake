set(deps mini_gameio SQLite::SQLite3)
