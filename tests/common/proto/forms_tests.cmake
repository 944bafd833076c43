velmora_test(proto_forms_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/table_printer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/forms_json_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/forms_debug_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/forms_text_test.cpp
  DEPS velmora_proto nlohmann_json::nlohmann_json)
