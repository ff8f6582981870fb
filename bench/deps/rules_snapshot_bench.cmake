set(deps mini_store)
