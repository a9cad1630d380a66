#pragma once

// The Landlock system call numbers, for kernel headers that do not declare
// them yet (Debian 12's). Internal to the Linux platform layer: landlock.cpp
// builds rulesets, confined_start.cpp adds rules and applies them in a child.

#include <sys/syscall.h>

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#endif
#ifndef SYS_landlock_add_rule
#define SYS_landlock_add_rule 445
#endif
#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif
