# ICU for the Windows build (scripts/windows/build): static, common library and cut data only.
#   ICU::uc    libicuuc.a; brings U_STATIC_IMPLEMENTATION and ICU::data with it
#   ICU::data  libicudt.a: converter aliases and the converters of the Windows ANSI code pages
# The i18n and io libraries are not built: asking for them fails at configure time, not at link time.
get_filename_component(_folvane_icu_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

if(NOT TARGET ICU::data)
  add_library(ICU::data STATIC IMPORTED)
  set_target_properties(ICU::data PROPERTIES
    IMPORTED_LOCATION "${_folvane_icu_prefix}/lib/libicudt.a")
endif()
if(NOT TARGET ICU::uc)
  add_library(ICU::uc STATIC IMPORTED)
  set_target_properties(ICU::uc PROPERTIES
    IMPORTED_LOCATION "${_folvane_icu_prefix}/lib/libicuuc.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_folvane_icu_prefix}/include"
    # Without it the headers declare every function as imported from a DLL.
    INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION
    # The time zone code of the common library reads the registry.
    INTERFACE_LINK_LIBRARIES "ICU::data;advapi32")
endif()

set(ICU_INCLUDE_DIRS "${_folvane_icu_prefix}/include")
set(ICU_LIBRARIES ICU::uc ICU::data)
set(ICU_FOUND TRUE)
foreach(_folvane_icu_component IN LISTS ICU_FIND_COMPONENTS)
  if(_folvane_icu_component STREQUAL "uc" OR _folvane_icu_component STREQUAL "data")
    set(ICU_${_folvane_icu_component}_FOUND TRUE)
  else()
    set(ICU_${_folvane_icu_component}_FOUND FALSE)
    if(ICU_FIND_REQUIRED_${_folvane_icu_component})
      set(ICU_FOUND FALSE)
      set(ICU_NOT_FOUND_MESSAGE
        "ICU component '${_folvane_icu_component}' is not part of the Windows build (only uc and data are)")
    endif()
  endif()
endforeach()
unset(_folvane_icu_component)
unset(_folvane_icu_prefix)
