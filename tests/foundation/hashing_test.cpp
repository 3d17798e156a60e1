/*
 * Checks SHA-256 against known answers, with the text hashed at once or in pieces, and checks
 * which spellings of a path hash alike.
 */
#include "foundation/hashing.h"

#include <gtest/gtest.h>

#include <string_view>

using namespace vlmr;

TEST(Hashing, Sha256KnownAnswersOneShotAndStreamed) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Stream stream;
  stream.update("a");
  // An empty piece between the others must leave the digest unchanged.
  stream.update("");
  stream.update("bc");
  EXPECT_EQ(stream.finish_hex(), sha256_hex("abc"));
}

TEST(Hashing, PathStreamIgnoresRedundantSeparatorsAndDots) {
  auto hash_of = [](std::string_view path) { return HashStream().path(path).bytes(); };
  EXPECT_EQ(hash_of("/a/b"), hash_of("/a//b/"));
  EXPECT_EQ(hash_of("/a/b"), hash_of("/a/./b"));
  // The separator between names still counts, or these two different paths would collide.
  EXPECT_NE(hash_of("/a/b"), hash_of("/ab"));
}
