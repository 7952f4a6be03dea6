# The archives of libacl and libattr, for a program linked with them
# statically: sets OUT to both archives in that order, or to nothing when
# either is missing (the shared libraries are then the only choice).
function(kestrel_static_acl_archives out)
  find_library(kestrel_acl_archive libacl.a)
  find_library(kestrel_attr_archive libattr.a)
  if(kestrel_acl_archive AND kestrel_attr_archive)
    set(${out} ${kestrel_acl_archive} ${kestrel_attr_archive} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()
