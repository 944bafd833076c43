# Written forms of the messages: JSON, debug and text forms, and the text-table
# printer that result tables share.
target_sources(velmora_proto PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/table_printer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/table_printer_width.cpp
  ${CMAKE_CURRENT_LIST_DIR}/debug_form.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_form.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_form.cpp)
target_link_libraries(velmora_proto PRIVATE velmora_text velmora_util)
