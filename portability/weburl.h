// Tests of web addresses before they reach a browser or carry a secret. The
// callers guard different texts (a finished URL, a setting whose macros are
// still to expand, an advertisement's link), so each composes its own rule
// from these pieces; the scheme and the byte classes are decided here only.
#pragma once

#include <cstddef>
#include <string_view>

// Length of a leading "http://" (7) or "https://" (8), in any case; 0 for
// anything else, a null url among them.
size_t WebUrlSchemeLength(const char *url);

// Whether url starts with "https://" in any case: the only scheme that may
// carry a password or bring back settings.
bool WebUrlIsHttps(const char *url);

// Whether url holds the macro "$password:" in any case, which would put a
// stored password into the text.
bool WebUrlHasPasswordMacro(const char *url);

// An http or https URL with something after the scheme, made only of the
// characters RFC 3986 allows (letters, digits, "-._~:/?#[]@!$&'()*+,;=%").
// percentEscapesChecked also requires every "%" to start a %XX escape: set it
// for a finished URL, clear it for a text whose macros still expand.
bool WebUrlHasRfc3986Form(const char *url, bool percentEscapesChecked);

// An http or https URL (all of url, NULs included) with no blank, control
// character or DEL, nor any byte of alsoRefused; asciiOnly refuses the bytes
// above 0x7F too. Nothing is required after the scheme.
bool WebUrlIsPlainLink(std::string_view url, const char *alsoRefused, bool asciiOnly);
