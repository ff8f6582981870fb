set(deps mini_web_host mini_shell torvek_platform_webview)
# The program reads its identity from the resources beside it.
file(COPY ${PROJECT_SOURCE_DIR}/resources DESTINATION ${CMAKE_BINARY_DIR}/bench)
