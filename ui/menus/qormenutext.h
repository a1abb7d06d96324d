// The built-in menu text, resource 100.
#pragma once

#include <string>

constexpr unsigned short kQorMenuTextResource = 100;

// Hands the embedded text to the resource table (before the first lookup).
bool QorRegisterBuiltInMenuText();
std::string QorGetBuiltInMenuText();
