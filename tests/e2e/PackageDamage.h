// Damage done to a written package by the tests: a part removed or
// replaced, a byte of a stored entry flipped, more bytes declared than held.
#pragma once

#include <string>

namespace e2e {

std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::string& bytes);

// Deletes the entry of a part, or replaces its content when bytes are given.
void ChangePart(const std::string& path, const std::string& part, const std::string* bytes);

// Damages the stored entry of a part in place: flips one byte in the middle
// of its data, or declares more bytes than it holds (in both headers).
enum class Damage { FlipByte, DeclareMore };
void DamageEntry(const std::string& path, const std::string& part, Damage damage);

} // namespace e2e
