// The one MD5 digest of the suite (RFC 1321).
//
// The stamp service writes its result into recordings and the player recomputes and compares it
// byte for byte, so both must go through this class. Whole 64-byte blocks are transformed where
// they lie in the caller's buffer; only the partial blocks at either end of an update are copied.
#pragma once

#include <cstdint>
#include <string>

class CMD5 {
public:
    CMD5();

    // Appends length bytes to the message. Ignored once the digest is finalized.
    void Update(const unsigned char* input, std::uint32_t length);
    // Pads the message and computes the digest; a second call changes nothing.
    CMD5& Finalize();
    // The 16 digest bytes as 32 lowercase hexadecimal characters; empty before Finalize.
    std::string HexDigest() const;

private:
    static constexpr std::uint32_t kBlockSize = 64;

    void Transform(const unsigned char* block);

    bool m_bFinalized;
    unsigned char m_buffer[kBlockSize];
    std::uint32_t m_count[2];  // message length in bits modulo 2^64, low word first
    std::uint32_t m_state[4];  // chaining words A, B, C, D
    unsigned char m_digest[16];
};
