# Cold start to the first frame and idle memory of the client at the sign-in screen, against a bare Qt
# Quick window of the same size built from the same file.
if(TARGET vabrix)
  add_executable(startup_bare_window StartupBench.cpp)
  target_compile_definitions(startup_bare_window PRIVATE STARTUP_BARE_WINDOW)
  target_link_libraries(startup_bare_window PRIVATE Qt6::Gui Qt6::Qml Qt6::Quick)

  add_executable(startup_bench StartupBench.cpp)
  target_link_libraries(startup_bench PRIVATE Qt6::Core Qt6::Network)
  target_compile_definitions(startup_bench PRIVATE
    VABRIX_EXECUTABLE="$<TARGET_FILE:vabrix>"
    BARE_WINDOW_EXECUTABLE="$<TARGET_FILE:startup_bare_window>"
    VABRIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(startup_bench vabrix startup_bare_window)
endif()
