// The process tests' child program (see platform/proc_child.cpp), built for this folder's tests.
#include "platform/proc_child.cpp"
