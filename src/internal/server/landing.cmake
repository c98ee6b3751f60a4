# The landing page of "/" and the icon of "/favicon.ico" (included by this folder's CMakeLists).
#
# landing_page.css is compiled in as the string kLandingPageCss: its text goes into a raw string
# literal of a generated source file, rewritten (and recompiled) only when the sheet changes.
set(brannock_landing_css ${CMAKE_CURRENT_SOURCE_DIR}/landing_page.css)
set(brannock_landing_css_cpp ${CMAKE_CURRENT_BINARY_DIR}/landing_page_css.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${brannock_landing_css})
file(READ ${brannock_landing_css} brannock_css_text)
if(brannock_css_text MATCHES "\\)brannock_css\"" OR brannock_css_text MATCHES "\\$<")
  message(FATAL_ERROR "landing_page.css holds text that cannot be embedded as it stands")
endif()
file(GENERATE OUTPUT ${brannock_landing_css_cpp} CONTENT
"// Generated from landing_page.css by landing.cmake; edit the stylesheet, not this file.
#include <string_view>

namespace brannock::server {
extern const std::string_view kLandingPageCss;
const std::string_view kLandingPageCss = R\"brannock_css(${brannock_css_text})brannock_css\";
}  // namespace brannock::server
")

add_library(brannock_landing STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/landing_page.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/favicon.cpp
  ${brannock_landing_css_cpp})
add_library(brannock::landing ALIAS brannock_landing)
target_include_directories(brannock_landing PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(brannock_landing PUBLIC brannock::http brannock::utils PRIVATE brannock::units)
