set(deps mini_shell)
