# Placeholder until the landing page and icon have sources.
add_library(brannock_landing INTERFACE)
add_library(brannock::landing ALIAS brannock_landing)
target_include_directories(brannock_landing INTERFACE ${PROJECT_SOURCE_DIR}/src)
