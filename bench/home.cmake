# The home sheet's node list against the same list in a bare Qt Quick window: time to the first painted
# list and per-frame time of a scripted scroll with 10,000 nodes, and idle memory with 1,000.
if(TARGET vabrix_screens_home)
  add_executable(home_list_bench ${CMAKE_CURRENT_LIST_DIR}/HomeListBench.cpp)
  target_link_libraries(home_list_bench PRIVATE vabrix_screens_home vabrix_screens_homeplugin vabrix_kitplugin
    vabrix_shellplugin Qt6::Quick Qt6::QuickControls2)
endif()
