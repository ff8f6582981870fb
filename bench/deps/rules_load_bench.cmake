set(deps mini_layout mini_store)
