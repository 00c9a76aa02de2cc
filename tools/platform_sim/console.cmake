# The operator console (console.hpp): its sources, the MQTT client for the points, and the page
# compiled into the program from console.html.
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/console_page.cpp
  COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_CURRENT_SOURCE_DIR}/console.html
          -DOUT=${CMAKE_CURRENT_BINARY_DIR}/console_page.cpp
          -P ${CMAKE_CURRENT_SOURCE_DIR}/embed_page.cmake
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/console.html ${CMAKE_CURRENT_SOURCE_DIR}/embed_page.cmake
  COMMENT "Embedding the platform-sim console page")
target_sources(platform_sim_lib PRIVATE console.cpp ${CMAKE_CURRENT_BINARY_DIR}/console_page.cpp)
target_link_libraries(platform_sim_lib PRIVATE PahoMqttCpp::paho-mqttpp3)
