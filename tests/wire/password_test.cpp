// The password key setting and the password block: Triple-DES against the
// published three-key example, the plaintext layout, and what the key's
// parity bits, equal blocks and in-place use must (not) change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <fstream>
#include <future>
#include <string>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "wire/password_block.h"
#include "core/password_key.h"
#include "support/fake_manager.h"
#include "support/test_os.h"

namespace {

using fake::Bytes;
using fake::Hex;
using fake::ToHex;

// The three-key example of NIST SP 800-67.
const char NIST_KEY_HEX[] = "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123";
// The odd spelling belongs to the example, and a corrected letter would no longer give the
// ciphertext below. Its 24 characters are three cipher blocks of 8 bytes.
const char NIST_PLAINTEXT[] = "The qufck brown fox jump";
const char NIST_CIPHERTEXT_HEX[] = "A826FD8CE53B855F CCE21C8112256FE6 68D5C05DD9B6B900";

// The hex text must give at least as many bytes as the key holds, since the copy takes that many
// without looking at the vector's size.
PasswordKey KeyFromHex(const std::string &hex) {
    Bytes bytes = Hex(hex);
    PasswordKey key{};
    std::memcpy(key.bytes, bytes.data(), sizeof key.bytes);
    return key;
}

// The plaintext must hold PASSWORD_BLOCK_SIZE bytes. The check is an EXPECT because an ASSERT
// cannot be used in a function that returns a value; after a failure the test goes on with
// whatever the buffer holds.
Bytes Encrypt(const PasswordKey &key, const Bytes &plaintext) {
    Bytes ciphertext(PASSWORD_BLOCK_SIZE, 0);
    EXPECT_TRUE(EncryptPasswordBlock(key, plaintext.data(), ciphertext.data()));
    return ciphertext;
}

// The index counts cipher blocks of 8 bytes, so index 3 is bytes 24 to 31, the last quarter of a
// password block.
Bytes Block(const Bytes &bytes, size_t index) {
    return Bytes(bytes.begin() + static_cast<long>(8 * index), bytes.begin() + static_cast<long>(8 * index + 8));
}

// The plaintext of a password: units high-order byte first, zero after.
Bytes Plaintext(const std::u16string &password) {
    Bytes plaintext(PASSWORD_BLOCK_SIZE, 0);
    // Nothing here limits the length: more than 16 units would write past the 32 bytes.
    for (size_t i = 0; i < password.size(); ++i) {
        plaintext[2 * i] = static_cast<uint8_t>(password[i] >> 8);
        plaintext[2 * i + 1] = static_cast<uint8_t>(password[i] & 0xFF);
    }
    return plaintext;
}

// n is the number of units to encrypt and may be less than the length of the password, which is
// how the tests show that counting does not run on to the terminator.
Bytes MakeBlock(const PasswordKey &key, const std::u16string &password, size_t n) {
    Bytes block(PASSWORD_BLOCK_SIZE, 0);
    EXPECT_TRUE(MakePasswordBlock(key, password.c_str(), n, block.data()));
    return block;
}

TEST(EncryptPasswordBlock, MatchesTheThreeKeyExample) {
    const PasswordKey key = KeyFromHex(NIST_KEY_HEX);
    // Three example blocks, then the first one again as the fourth.
    Bytes plaintext(NIST_PLAINTEXT, NIST_PLAINTEXT + 24);
    plaintext.insert(plaintext.end(), NIST_PLAINTEXT, NIST_PLAINTEXT + 8);
    const Bytes ciphertext = Encrypt(key, plaintext);
    const Bytes expected = Hex(NIST_CIPHERTEXT_HEX);
    EXPECT_EQ(ToHex(Bytes(ciphertext.begin(), ciphertext.begin() + 24)), ToHex(expected));
    // The repeated block encrypts to the same bytes as the first, which holds only while each
    // block is encrypted on its own. Any chaining between blocks would change the fourth one.
    EXPECT_EQ(ToHex(Block(ciphertext, 3)), ToHex(Block(expected, 0)));
}

TEST(EncryptPasswordBlock, EqualPlaintextBlocksGiveEqualCiphertextBlocks) {
    const PasswordKey key = KeyFromHex(NIST_KEY_HEX);
    const Bytes empty = MakeBlock(key, u"", 0);
    for (size_t b = 1; b < 4; ++b) {
        EXPECT_EQ(ToHex(Block(empty, b)), ToHex(Block(empty, 0)));
    }
    // The empty password's block is the ciphertext of 32 zero bytes.
    EXPECT_EQ(ToHex(empty), ToHex(Encrypt(key, Bytes(PASSWORD_BLOCK_SIZE, 0))));
    // Six to eight units take 12 to 16 bytes, so the plaintext of blocks 2 and 3 (bytes 16 to 31)
    // is all zero and their ciphertexts agree, while block 0 holds the first four units and
    // differs.
    for (const std::u16string password : {u"secret", u"secret7", u"secret78"}) {
        const Bytes block = MakeBlock(key, password, password.size());
        EXPECT_EQ(ToHex(Block(block, 2)), ToHex(Block(block, 3))) << password.size() << " units";
        EXPECT_NE(ToHex(Block(block, 0)), ToHex(Block(block, 2)));
    }
}

TEST(EncryptPasswordBlock, ParityBitsOfTheKeyChangeNothing) {
    const PasswordKey key = KeyFromHex(NIST_KEY_HEX);
    const Bytes plaintext = Plaintext(u"parity-check!");
    const Bytes reference = Encrypt(key, plaintext);
    PasswordKey allFlipped = key;
    // DES takes seven bits of each key byte and leaves the lowest one for parity. Each round flips
    // that bit in one byte of a fresh copy, while allFlipped gathers the flips and ends with every
    // byte changed.
    for (size_t i = 0; i < PASSWORD_KEY_SIZE; ++i) {
        PasswordKey flipped = key;
        flipped.bytes[i] ^= 0x01;
        allFlipped.bytes[i] ^= 0x01;
        EXPECT_EQ(ToHex(Encrypt(flipped, plaintext)), ToHex(reference)) << "key byte " << i;
    }
    EXPECT_EQ(ToHex(Encrypt(allFlipped, plaintext)), ToHex(reference));
    // Any other bit does matter, in each of the three keys.
    for (size_t i : {0u, 8u, 16u}) {
        PasswordKey changed = key;
        // Bytes 0, 8 and 16 open the three 8-byte DES keys, and 0x02 is the lowest bit that is not
        // parity. Were one of the keys left out of the encryption, its change would go unnoticed.
        changed.bytes[i] ^= 0x02;
        EXPECT_NE(ToHex(Encrypt(changed, plaintext)), ToHex(reference)) << "key byte " << i;
    }
}

TEST(EncryptPasswordBlock, InPlaceGivesTheSameAsSeparateBuffers) {
    const PasswordKey key = KeyFromHex(NIST_KEY_HEX);
    // Made at its full size first: GCC 12 at -O3 warns falsely
    // (-Warray-bounds) on growing a 24-byte vector with resize.
    Bytes buffer(PASSWORD_BLOCK_SIZE, 0x42);
    std::copy(NIST_PLAINTEXT, NIST_PLAINTEXT + 24, buffer.begin());
    // The reference has to be made before the in-place call, which overwrites the plaintext. Bytes
    // 24 to 31 are still 0x42 here, so the fourth block is covered with something other than
    // zeros.
    const Bytes separate = Encrypt(key, buffer);
    ASSERT_TRUE(EncryptPasswordBlock(key, buffer.data(), buffer.data()));
    EXPECT_EQ(ToHex(buffer), ToHex(separate));
}

TEST(MakePasswordBlock, EncryptsTheBigEndianUnitsPaddedWithZeros) {
    const PasswordKey key = KeyFromHex(NIST_KEY_HEX);
    // A password that ends inside a cipher block, one of fifteen units, and one whose units use
    // the high byte.
    const std::u16string passwords[] = {u"secret", u"ABCDEFGHIJKLMNO", u"\x1234\xABCD\x00FF\x0100xy"};
    for (const std::u16string &password : passwords) {
        EXPECT_EQ(ToHex(MakeBlock(key, password, password.size())), ToHex(Encrypt(key, Plaintext(password))))
            << password.size() << " units";
    }
    // Only the n counted units enter the block.
    EXPECT_EQ(ToHex(MakeBlock(key, u"sixsixSEVEN", 6)), ToHex(Encrypt(key, Plaintext(u"sixsix"))));
    // Fifteen units leave plaintext bytes 30 and 31 zero.
    const Bytes fifteen = Plaintext(u"ABCDEFGHIJKLMNO");
    EXPECT_EQ(fifteen[30], 0);
    EXPECT_EQ(fifteen[31], 0);
}

TEST(PlacePasswordBlock, SplitsTheBlockBetweenBodyAndHeader) {
    Bytes block(PASSWORD_BLOCK_SIZE);
    for (size_t i = 0; i < block.size(); ++i) {
        // The values 0xA0 to 0xBF are all different and not zero, so a byte that is misplaced or
        // not copied cannot match by chance.
        block[i] = static_cast<uint8_t>(0xA0 + i);
    }
    Bytes frame(86, 0);
    // A header byte set beforehand, right behind the two that the call fills; it must survive.
    frame[2] = 83;
    PlacePasswordBlock(frame.data(), 50, block.data());
    // The body takes only the first 30 bytes of the block, and the last two go to the start of the
    // frame. They cannot be dropped even when plaintext bytes 30 and 31 are zero, since the cipher
    // mixes the whole last block and decryption needs all 8 of its bytes.
    EXPECT_EQ(frame[0], block[30]);
    EXPECT_EQ(frame[1], block[31]);
    EXPECT_EQ(frame[2], 83);
    EXPECT_EQ(ToHex(Bytes(frame.begin() + 50, frame.begin() + 80)), ToHex(Bytes(block.begin(), block.begin() + 30)));
    // Bytes 49 and 80 border the 30 bytes written at offset 50 and must stay untouched.
    EXPECT_EQ(frame[80], 0);
    EXPECT_EQ(frame[49], 0);
}

// The key setting: exactly one of the two variables, 48 hex digits.
class PasswordKeySetting : public ::testing::Test {
protected:
    // The environment belongs to the whole process, so a value inherited from the shell or left by
    // an earlier test would otherwise decide the result; a leftover second variable alone makes a
    // load fail.
    void SetUp() override { Clear(); }
    void TearDown() override {
        Clear();
        for (const std::string &path : files_) {
            test_os::RemoveFile(path);
        }
    }
    static void Clear() {
        test_os::UnsetEnv("KORVANE_PASSWORD_KEY");
        test_os::UnsetEnv("KORVANE_PASSWORD_KEY_FILE");
    }
    std::string WriteFile(const std::string &contents) {
        std::string path = test_os::WriteTempFile(contents);
        // Recorded here so that TearDown removes the file even when a failed ASSERT leaves the
        // test early.
        files_.push_back(path);
        return path;
    }
    // The key is zeroed first, so that after a second load into the same variable a match cannot
    // come from the bytes of the first.
    static bool Load(PasswordKey *key) {
        std::memset(key, 0, sizeof *key);
        return LoadPasswordKey(key);
    }
    std::vector<std::string> files_;
};

TEST_F(PasswordKeySetting, MissingKeyIsRefused) {
    PasswordKey key;
    EXPECT_FALSE(Load(&key));
}

TEST_F(PasswordKeySetting, HexDigitsFromTheEnvironment) {
    PasswordKey key;
    test_os::SetEnv("KORVANE_PASSWORD_KEY", NIST_KEY_HEX);
    ASSERT_TRUE(Load(&key));
    EXPECT_EQ(ToHex(Bytes(key.bytes, key.bytes + 24)), ToHex(Hex(NIST_KEY_HEX)));
    // The same digits in lower case must give the same 24 bytes.
    test_os::SetEnv("KORVANE_PASSWORD_KEY", "0123456789abcdef23456789abcdef01456789abcdef0123");
    ASSERT_TRUE(Load(&key));
    EXPECT_EQ(ToHex(Bytes(key.bytes, key.bytes + 24)), ToHex(Hex(NIST_KEY_HEX)));
}

TEST_F(PasswordKeySetting, MalformedEnvironmentValuesAreRefused) {
    const std::string good = NIST_KEY_HEX;
    // Three of these have exactly 48 characters, those with the 'g', with the space in the middle
    // and with the "0x" at the end, so a check of the length alone would let them through. The
    // others have the wrong length, 47 and 49 being the nearest misses.
    const std::string values[] = {
        "",
        good.substr(0, 47),
        good + "0",
        good.substr(0, 46) + "0g",
        good.substr(0, 24) + " " + good.substr(24, 23),
        good.substr(0, 46) + "0x",
        std::string(300, 'A'),
    };
    for (const std::string &value : values) {
        test_os::SetEnv("KORVANE_PASSWORD_KEY", value.c_str());
        PasswordKey key;
        EXPECT_FALSE(Load(&key)) << '"' << value << '"';
    }
}

TEST_F(PasswordKeySetting, FileWithWhiteSpaceAround) {
    // Unlike white space between the digits, white space before and after them is accepted in a
    // file: spaces, tabs and line ends of either kind.
    const std::string contents[] = {
        std::string(NIST_KEY_HEX),
        std::string(NIST_KEY_HEX) + "\n",
        "  \t" + std::string(NIST_KEY_HEX) + " \r\n\n",
    };
    for (const std::string &text : contents) {
        test_os::SetEnv("KORVANE_PASSWORD_KEY_FILE", WriteFile(text).c_str());
        PasswordKey key;
        ASSERT_TRUE(Load(&key)) << '"' << text << '"';
        EXPECT_EQ(ToHex(Bytes(key.bytes, key.bytes + 24)), ToHex(Hex(NIST_KEY_HEX)));
    }
}

TEST_F(PasswordKeySetting, MalformedOrMissingFilesAreRefused) {
    const std::string good = NIST_KEY_HEX;
    // Trimming reaches only the two ends: a line break after digit 24 spoils the key, and a file
    // with two good keys is refused rather than read up to the first.
    const std::string contents[] = {
        "",
        "\n\n",
        good.substr(0, 47) + "\n",
        good + "00\n",
        good.substr(0, 24) + "\n" + good.substr(24) + "\n",
        good + "\n" + good + "\n",
        good.substr(0, 47) + "Z",
    };
    for (const std::string &text : contents) {
        test_os::SetEnv("KORVANE_PASSWORD_KEY_FILE", WriteFile(text).c_str());
        PasswordKey key;
        EXPECT_FALSE(Load(&key)) << '"' << text << '"';
    }
    PasswordKey key;
    test_os::SetEnv("KORVANE_PASSWORD_KEY_FILE", (::testing::TempDir() + "korvane_no_such_key_file").c_str());
    EXPECT_FALSE(Load(&key));
    test_os::SetEnv("KORVANE_PASSWORD_KEY_FILE", "");
    EXPECT_FALSE(Load(&key));
    // On POSIX systems a directory can be opened for reading and only the read itself fails, so a
    // successful open is not enough to accept the path.
    test_os::SetEnv("KORVANE_PASSWORD_KEY_FILE", ::testing::TempDir().c_str());  // a directory
    EXPECT_FALSE(Load(&key));
}

// Key files as Windows editors and shells save them: a UTF-8 byte-order
// mark, or UTF-16LE with its mark (PowerShell's '>' writes that).
std::string Utf16LeWithMark(const std::string &ascii) {
    // Each character becomes its own byte followed by a zero byte, which is right for ASCII only:
    // 'A' gives 41 00. A key of 48 digits makes 2 + 96 = 98 bytes.
    std::string text = "\xFF\xFE";
    for (char c : ascii) {
        text += c;
        text += '\0';
    }
    return text;
}

TEST_F(PasswordKeySetting, FilesWithAByteOrderMark) {
    const std::string good = NIST_KEY_HEX;
    // The second and fourth texts combine a mark with white space, so the mark has to be taken off
    // before the digits are looked for, and in UTF-16 the white space is two bytes wide as well.
    const std::string contents[] = {
        "\xEF\xBB\xBF" + good,
        "\xEF\xBB\xBF" + good + "\r\n",
        Utf16LeWithMark(good),
        Utf16LeWithMark(" " + good + "\r\n"),
    };
    for (const std::string &text : contents) {
        test_os::SetEnv("KORVANE_PASSWORD_KEY_FILE", WriteFile(text).c_str());
        PasswordKey key;
        // Shown as hex because the UTF-16 texts contain zero bytes.
        ASSERT_TRUE(Load(&key)) << ToHex(Bytes(text.begin(), text.end()));
        EXPECT_EQ(ToHex(Bytes(key.bytes, key.bytes + 24)), ToHex(Hex(NIST_KEY_HEX)));
    }
}

TEST_F(PasswordKeySetting, MarkedOrOversizedFilesThatHoldNoKeyAreRefused) {
    const std::string good = NIST_KEY_HEX;
    std::string utf16NoMark;
    for (char c : good) {
        utf16NoMark += c;
        utf16NoMark += '\0';
    }
    std::string nonAscii = Utf16LeWithMark(good);
    // Two bytes of mark, ten units of two bytes, then the high byte of the next unit: offset 23.
    // The digit there is 'A', so 0x0041 becomes 0x0141, and a reader that simply dropped the high
    // bytes would still see a good key.
    nonAscii[2 + 2 * 10 + 1] = '\x01';  // one unit outside ASCII
    const std::string contents[] = {
        "\xEF\xBB\xBF",                                // a lone UTF-8 mark
        "\xFF\xFE",                                    // a lone UTF-16 mark
        utf16NoMark,                                   // UTF-16 without its mark
        Utf16LeWithMark(good) + "0",                   // an odd byte count
        nonAscii,
        Utf16LeWithMark(good.substr(0, 47)),
        good + std::string(4096 - good.size() + 1, ' '),  // 4097 bytes: too long, white space or not
        std::string(1 << 20, '0'),                     // 1 MB
    };
    for (const std::string &text : contents) {
        test_os::SetEnv("KORVANE_PASSWORD_KEY_FILE", WriteFile(text).c_str());
        PasswordKey key;
        EXPECT_FALSE(Load(&key)) << text.size() << " bytes";
    }
    // 4096 bytes is still a key file.
    test_os::SetEnv("KORVANE_PASSWORD_KEY_FILE", WriteFile(good + std::string(4096 - good.size(), '\n')).c_str());
    PasswordKey key;
    // 48 digits and 4048 line ends make exactly 4096 bytes, so the limit is inclusive, and it
    // counts the whole file before any trimming.
    EXPECT_TRUE(Load(&key));
}

#if !defined(_WIN32)
// A key file that is a FIFO with no writer is refused at once: the key is
// read again for every password block, so a pipe could serve once at most.
// Should the read wait, a writer opened from here releases it, so that the
// test ends either way.
TEST_F(PasswordKeySetting, AFifoIsRefusedWithoutWaiting) {
    // The process id keeps test runs at the same time apart. A FIFO left under this name is
    // removed first, since mkfifo fails on a path that exists.
    const std::string path = ::testing::TempDir() + "korvane_key_fifo_" + std::to_string(::getpid());
    (void)::unlink(path.c_str());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    test_os::SetEnv("KORVANE_PASSWORD_KEY_FILE", path.c_str());
    // The load runs on its own thread so that this one can time it. The async policy is needed: a
    // deferred task would not start until get(), and wait_for would never report a timeout.
    auto loaded = std::async(std::launch::async, [] {
        PasswordKey key;
        return Load(&key);
    });
    const bool waited = loaded.wait_for(std::chrono::seconds(5)) == std::future_status::timeout;
    if (waited) {
        // Without O_NONBLOCK this open could itself wait if no reader were there; with it, the
        // open fails at once. If a reader is waiting, opening and closing the write end lets it go
        // on to an end of file.
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) (void)::close(writer);
    }
    EXPECT_FALSE(waited) << "reading the key waited for a writer";
    // get() also waits for the thread to finish, so TearDown does not change the environment while
    // the load may still be reading it.
    EXPECT_FALSE(loaded.get());
    (void)::unlink(path.c_str());
}
#endif

TEST_F(PasswordKeySetting, BothSettingsAtOnceAreRefused) {
    // Both settings are good and even hold the same key, so the refusal can only come from there
    // being two of them.
    test_os::SetEnv("KORVANE_PASSWORD_KEY", NIST_KEY_HEX);
    test_os::SetEnv("KORVANE_PASSWORD_KEY_FILE", WriteFile(NIST_KEY_HEX).c_str());
    PasswordKey key;
    EXPECT_FALSE(Load(&key));
}

}  // namespace
