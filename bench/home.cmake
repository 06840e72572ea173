# The home sheet's node list against the same list in a bare Qt Quick window: time to the first painted
# list and per-frame time of a scripted scroll with 10,000 nodes; load time, longest interface-thread stall
# and idle memory with 1,000, 10,000 and 100,000. The bare list
# runs in an executable of its own that links Qt Quick only.
if(TARGET vabrix_screens_home)
  add_executable(home_bare_list ${CMAKE_CURRENT_LIST_DIR}/HomeListBench.cpp)
  target_compile_definitions(home_bare_list PRIVATE HOME_BARE_LIST)
  target_link_libraries(home_bare_list PRIVATE Qt6::Gui Qt6::Qml Qt6::Quick)

  add_executable(home_list_bench ${CMAKE_CURRENT_LIST_DIR}/HomeListBench.cpp)
  target_link_libraries(home_list_bench PRIVATE vabrix_screens_home vabrix_screens_homeplugin vabrix_kitplugin
    vabrix_shellplugin Qt6::Quick)
  target_compile_definitions(home_list_bench PRIVATE HOME_BARE_LIST_EXECUTABLE="$<TARGET_FILE:home_bare_list>")
  add_dependencies(home_list_bench home_bare_list)
endif()
