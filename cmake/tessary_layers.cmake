# The layer guard, on TESSARY_LAYERS, TESSARY_HOST_SIDE and TESSARY_LAYERS_BELOW_HOSTS as the top
# CMakeLists.txt sets them (tests/boundary/layer_check sets its own to test the guard).

# The layer (or host-side part) whose folder holds `directory`, or "" for none (tests, fuzz, bench).
function(tessary_layer_of directory out)
  file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${directory})
  set(found "")
  foreach(entry IN LISTS TESSARY_LAYERS TESSARY_HOST_SIDE)
    string(REPLACE ":" ";" entry ${entry})
    list(GET entry 0 name)
    list(GET entry 1 folder)
    if(relative STREQUAL folder OR relative MATCHES "^${folder}/")
      set(found ${name})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Exposes a folder's headers, as "FOLDER/name.h", to the target itself and to the targets that link
# it, and to no other: the include directory holds only a link to the folder, so an include of a
# layer that is not linked (one above, say) does not compile. The include directory is keyed by the
# folder's path in the tree, so that two folders of the same name never share one.
function(tessary_layer_headers target)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  # One flat directory per folder: "src/platform" gives include/src%platform, so that no folder's
  # root lies inside another's.
  string(REPLACE "/" "%" key ${relative})
  set(root ${CMAKE_BINARY_DIR}/include/${key})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  # The tree's layout alone: an installed target (the client library's CMake package) has its own.
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>)
  tessary_layer_of(${CMAKE_CURRENT_SOURCE_DIR} layer)
  if(layer)
    set_property(TARGET ${target} PROPERTY TESSARY_LAYER ${layer})
    set_property(GLOBAL APPEND PROPERTY TESSARY_LAYERED_TARGETS ${target})
  endif()
endfunction()

# Exposes the public headers of a folder, include/tessary/NAME in the source tree, as
# <tessary/NAME/...> to the target and to the targets that link it, and to no other, as
# tessary_layer_headers does for a folder's own headers: hosts and tools include what is installed
# the way an installed host does.
function(tessary_public_headers target name)
  set(root ${CMAKE_BINARY_DIR}/include/public%${name})
  file(MAKE_DIRECTORY ${root}/tessary)
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/include/tessary/${name} ${root}/tessary/${name} SYMBOLIC)
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>)
endfunction()

# Fails the configuration where a layer's target links a layer above it or the host side, or a
# host-side target links a worker layer above protocol or a host-side part after its own.
function(tessary_check_layers)
  set(order "")
  foreach(entry IN LISTS TESSARY_LAYERS)
    string(REPLACE ":" ";" entry ${entry})
    list(GET entry 0 name)
    list(APPEND order ${name})
  endforeach()
  set(host "")
  foreach(entry IN LISTS TESSARY_HOST_SIDE)
    string(REPLACE ":" ";" entry ${entry})
    list(GET entry 0 name)
    list(APPEND host ${name})
  endforeach()
  get_property(targets GLOBAL PROPERTY TESSARY_LAYERED_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(layer ${target} TESSARY_LAYER)
    get_target_property(direct ${target} LINK_LIBRARIES)
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    foreach(linked IN LISTS direct interface)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" linked "${linked}")
      if(NOT TARGET "${linked}")
        continue()
      endif()
      get_target_property(linked_layer ${linked} TESSARY_LAYER)
      if(NOT linked_layer)
        continue()
      endif()
      if(layer IN_LIST host)
        list(FIND host ${layer} own)
        list(FIND host ${linked_layer} other)
        if(NOT linked_layer IN_LIST TESSARY_LAYERS_BELOW_HOSTS AND (other EQUAL -1 OR other GREATER own))
          message(FATAL_ERROR "${target} (host side, ${layer}) links ${linked} of ${linked_layer}: "
            "the host side links only ${TESSARY_LAYERS_BELOW_HOSTS} and the host-side parts before it")
        endif()
      elseif(linked_layer IN_LIST host)
        message(FATAL_ERROR "${target} (layer ${layer}) links ${linked} of the host side (${linked_layer})")
      else()
        list(FIND order ${layer} own)
        list(FIND order ${linked_layer} other)
        if(other GREATER own)
          message(FATAL_ERROR "${target} (layer ${layer}) links ${linked} of the higher layer ${linked_layer}")
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()
