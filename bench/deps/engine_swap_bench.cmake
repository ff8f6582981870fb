set(deps mini_shell torvek_fixtures CURL::libcurl)
