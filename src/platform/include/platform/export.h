// SPDX-License-Identifier: GPL-2.0-or-later
// Marks the functions a shared module exports; every other symbol of the module stays hidden.
#pragma once

#ifdef _WIN32
#define PLATFORM_EXPORT __declspec(dllexport)
#else
#define PLATFORM_EXPORT __attribute__((visibility("default")))
#endif
