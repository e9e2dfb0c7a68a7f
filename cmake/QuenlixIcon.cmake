# quenlix_embed_icon_group(<target> <GROUP_ID> <ICO_FILE> [FIRST_IMAGE_ID <id>])
# Gives the executable <target> the icon of an .ico file as the resources a resource compiler makes on
# Windows: the icon group (type 14, GROUP_ID) and one icon image (type 3) per entry, with ids from
# FIRST_IMAGE_ID (default 1). The build tool quenlix_ico_resource checks the file and generates a source
# that registers them (src/platform/resources.h).
include_guard(GLOBAL)

function(quenlix_embed_icon_group target group_id ico)
  cmake_parse_arguments(I "" "FIRST_IMAGE_ID" "" ${ARGN})
  if(NOT I_FIRST_IMAGE_ID)
    set(I_FIRST_IMAGE_ID 1)
  endif()
  if(NOT TARGET quenlix_ico_resource)
    add_executable(quenlix_ico_resource ${PROJECT_SOURCE_DIR}/programs/ico_resource/ico_resource.cpp)
    set_target_properties(quenlix_ico_resource PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/programs/ico_resource)
  endif()
  get_filename_component(abs ${ico} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  string(MAKE_C_IDENTIFIER "${target}_icon_${group_id}" ident)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${ident}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/embedded
    COMMAND quenlix_ico_resource ${abs} ${out} ${group_id} ${I_FIRST_IMAGE_ID}
    DEPENDS quenlix_ico_resource ${abs}
    COMMENT "Icon resources of ${target} from ${ico}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
