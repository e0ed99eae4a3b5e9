/*
 * Checks how a helper and a phone agree on keys and exchange sealed boxes, first when pairing with
 * a short code and then for a session built on X25519. The code under test plays the helper and
 * phone_side plays the phone, so most checks compare what the two ends derive. KnownAnswerTest
 * replays fixed bytes as randomness and compares results with a JSON vector, while SessionTest and
 * PairingTest mostly use fresh randomness to test agreement and refusal. Sealing and opening with
 * the _next functions moves counters inside SessionKeys, so boxes open only in the order they were
 * sealed.
 */
#include "src/secure.h"

#include "testing/phone_side.h"
#include "testing/test_dirs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <fstream>
#include <limits>
#include <string>

namespace tavrinel {
namespace {

// Takes two digits per byte. A single digit left at the end is dropped, so "abc" gives the one
// byte 0xab, and a pair such as "zz" makes std::stoi throw.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A wrong length records a test failure but still returns a key: std::min keeps the copy within
// both buffers, bytes that are lacking stay zero and surplus ones are dropped.
Key32 key_from_hex(std::string_view hex) {
  const Bytes bytes = from_hex(hex);
  Key32 key{};
  EXPECT_EQ(bytes.size(), key.size()) << hex;
  std::copy_n(bytes.begin(), std::min(bytes.size(), key.size()), key.begin());
  return key;
}

Secret32 secret_from_hex(std::string_view hex) {
  const Key32 bytes = key_from_hex(hex);
  return Secret32(std::span<const std::uint8_t, 32>(bytes));
}

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Lets keys, MACs and secrets of different types be compared as plain Bytes, which gtest can also
// print when a check fails.
Bytes bytes_of(std::span<const std::uint8_t> bytes) {
  return Bytes(bytes.begin(), bytes.end());
}

// Gives 32 bytes, the size of an X25519 secret. The vector's secrets are hashes of short phrases,
// so a test can rebuild them from the phrase alone.
Bytes sha256(std::string_view text) {
  Bytes digest(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(digest.data(), reinterpret_cast<const std::uint8_t*>(text.data()),
                     text.size());
  return digest;
}

// Gives 64 bytes, which is what random_scalar asks its random source for; replay() would fail the
// test on another size.
Bytes sha512(std::string_view text) {
  Bytes digest(crypto_hash_sha512_BYTES);
  crypto_hash_sha512(digest.data(), reinterpret_cast<const std::uint8_t*>(text.data()),
                     text.size());
  return digest;
}

// Hands out the given byte strings, one per call, each of exactly the size asked for.
RandomSource replay(std::deque<Bytes> values) {
  // The lambda owns the queue and is mutable because each call removes the front entry. The ASSERT
  // macros return from the lambda alone, so after a failure the buffer is left unfilled and the
  // caller goes on.
  return [values = std::move(values)](std::span<std::uint8_t> out) mutable {
    // This has to come before front(), which is undefined on an empty deque.
    ASSERT_FALSE(values.empty()) << "the random source was asked once too often";
    ASSERT_EQ(values.front().size(), out.size());
    std::copy(values.front().begin(), values.front().end(), out.begin());
    values.pop_front();
  };
}

// Callers must pass 32 bytes: the check only records a failure, and the span covers 32 bytes
// whatever the size.
Secret32 secret_of(const Bytes& bytes) {
  EXPECT_EQ(bytes.size(), 32u);
  return Secret32(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

// The known-answer vector shared with the phone's implementation.
class KnownAnswerTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, which is why vector_ and its accessors are
  // static. Malformed JSON makes parse() throw.
  static void SetUpTestSuite() {
    std::ifstream file(test::source_dir() / "tests/data/phone-link-vector.json");
    ASSERT_TRUE(file) << "tests/data/phone-link-vector.json is missing";
    vector_ = nlohmann::json::parse(file);
  }

  // A misspelt name does not pass unseen: operator[] on a non-const json inserts a null for it,
  // and turning that null into a string throws.
  static std::string pake(const char* name) { return vector_["pake"][name]; }
  static std::string session(const char* name) { return vector_["session"][name]; }
  static std::string code() { return vector_["inputs"]["code"]; }
  static std::string device_id() { return vector_["inputs"]["device_id"]; }

  static Secret32 helper_identity_secret() { return secret_of(sha256("helper identity")); }
  static Secret32 phone_static_secret() { return secret_of(sha256("phone static")); }
  static Secret32 phone_ephemeral_secret() { return secret_of(sha256("phone eph")); }

  // Plays the helper on the vector's phone element with a replayed scalar, so every call gives the
  // same result. If the element is refused, a failure is recorded and an empty result returned, so
  // that the caller's comparisons fail instead of dereferencing an empty optional.
  static PakeResult helper_pake() {
    std::optional<PakeResult> result =
        pake_respond(code(), key_from_hex(pake("T")), replay({sha512("helper y")}));
    if (!result) {
      ADD_FAILURE() << "the vector's T was refused";
      return PakeResult{};
    }
    return std::move(*result);
  }

  // Replays the same 64 bytes on each call, so two calls give the same start and a test may simply
  // ask for it again.
  static phone_side::PakeStart phone_start() {
    return phone_side::pake_start(code(), replay({sha512("phone x")}));
  }

  // Only the ephemeral secret comes from the random source here; the identity secret is passed in.
  // Each call returns new SessionKeys with both counters at the start, so tests do not disturb one
  // another.
  static SessionKeys helper_keys() {
    std::optional<SessionKeys> keys = derive_session_keys(
        device_id(), helper_identity_secret(), key_from_hex(session("phone_static_public")),
        key_from_hex(session("phone_ephemeral_public")), replay({sha256("helper eph")}));
    if (!keys) {
      ADD_FAILURE() << "the vector's keys were refused";
      return SessionKeys{};
    }
    return std::move(*keys);
  }

  // Takes no random source, as both of the phone's secrets are passed in. It needs the helper's
  // ephemeral public key, which in a live exchange exists only after the helper has derived its
  // own keys.
  static SessionKeys phone_keys() {
    std::optional<SessionKeys> keys = phone_side::derive_session_keys(
        device_id(), phone_static_secret(), phone_ephemeral_secret(),
        key_from_hex(session("helper_identity_public")),
        key_from_hex(session("helper_ephemeral_public")));
    if (!keys) {
      ADD_FAILURE() << "the phone's side refused the vector's keys";
      return SessionKeys{};
    }
    return std::move(*keys);
  }

  static inline nlohmann::json vector_;
};

TEST_F(KnownAnswerTest, ConstantsAreTheVectors) {
  // A const reference does not insert missing names: nlohmann's const operator[] requires that the
  // key exists, so the names below must be in the file.
  const auto& constants = vector_["constants"];
  EXPECT_EQ(constants["ver"], kPakeVersionLabel);
  EXPECT_EQ(constants["M"], kPakeMLabel);
  EXPECT_EQ(constants["N"], kPakeNLabel);
  EXPECT_EQ(constants["h"], kHelperRoleWord);
  EXPECT_EQ(constants["p"], kPhoneRoleWord);
  EXPECT_EQ(constants["s"], kSessionTranscriptLabel);
  EXPECT_EQ(constants["p2h"], kPhoneToHelperWord);
  EXPECT_EQ(constants["h2p"], kHelperToPhoneWord);
}

TEST_F(KnownAnswerTest, ScalarsAndFixedElements) {
  // This scalar comes from the code alone, so no random source is passed, unlike the two below.
  EXPECT_EQ(bytes_of(detail::password_scalar(code()).span()), from_hex(pake("w")));
  EXPECT_EQ(bytes_of(detail::random_scalar(replay({sha512("phone x")})).span()),
            from_hex(pake("x")));
  EXPECT_EQ(bytes_of(detail::random_scalar(replay({sha512("helper y")})).span()),
            from_hex(pake("y")));
  EXPECT_EQ(bytes_of(detail::element_m()), from_hex(pake("M")));
  EXPECT_EQ(bytes_of(detail::element_n()), from_hex(pake("N")));
}

TEST_F(KnownAnswerTest, HelperSideOfTheExchange) {
  const PakeResult result = helper_pake();
  EXPECT_EQ(bytes_of(result.T), from_hex(pake("T")));
  EXPECT_EQ(bytes_of(result.S), from_hex(pake("S")));
  EXPECT_EQ(bytes_of(result.pairing_key.span()), from_hex(pake("pairing_key")));
  EXPECT_EQ(bytes_of(helper_mac(result)), from_hex(pake("helper_mac")));
  EXPECT_TRUE(verify_phone_mac(result, from_hex(pake("phone_mac"))));

  // Works out the shared element again from the same replayed bytes, so that it can be compared by
  // itself. If the pairing key above is wrong, this tells whether the error lies before or after
  // this step.
  const std::optional<Secret32> K =
      detail::pake_shared_element(detail::random_scalar(replay({sha512("helper y")})),
                                  detail::password_scalar(code()), detail::element_m(), result.T);
  ASSERT_TRUE(K);
  EXPECT_EQ(bytes_of(K->span()), from_hex(pake("K")));
}

TEST_F(KnownAnswerTest, PhoneSideOfTheExchange) {
  const phone_side::PakeStart start = phone_start();
  EXPECT_EQ(bytes_of(start.x.span()), from_hex(pake("x")));
  EXPECT_EQ(bytes_of(start.T), from_hex(pake("T")));

  // Must get the same start whose element went to the helper, because the helper's answer only
  // fits the scalar kept in it.
  const std::optional<PakeResult> result =
      phone_side::pake_finish(code(), start, key_from_hex(pake("S")));
  ASSERT_TRUE(result);
  EXPECT_EQ(bytes_of(result->pairing_key.span()), from_hex(pake("pairing_key")));
  EXPECT_EQ(bytes_of(phone_side::phone_mac(*result)), from_hex(pake("phone_mac")));
  EXPECT_TRUE(phone_side::verify_helper_mac(*result, from_hex(pake("helper_mac"))));

  // Mirrors the helper's computation: the phone's own scalar, the same password scalar and the
  // other fixed element, element_n where the helper uses element_m. Both must reach the same
  // vector value.
  const std::optional<Secret32> K = detail::pake_shared_element(
      start.x, detail::password_scalar(code()), detail::element_n(), key_from_hex(pake("S")));
  ASSERT_TRUE(K);
  EXPECT_EQ(bytes_of(K->span()), from_hex(pake("K")));
}

TEST_F(KnownAnswerTest, PairingBoxes) {
  // The nonces are checked before the boxes, so that a box which differs below can be put down to
  // its key or text.
  EXPECT_EQ(bytes_of(box_nonce(kPhonePairingBoxCounter)), from_hex(pake("pake3_box_nonce")));
  EXPECT_EQ(bytes_of(box_nonce(kHelperPairingBoxCounter)), from_hex(pake("paired_box_nonce")));

  const std::optional<PakeResult> phone =
      phone_side::pake_finish(code(), phone_start(), key_from_hex(pake("S")));
  ASSERT_TRUE(phone);
  // Sealing draws no randomness: the same key, counter and text give the same bytes, so a box can
  // be compared whole with the vector.
  const Bytes pake3_box = phone_side::seal_pake3_box(*phone, pake("phone_hello_plaintext"));
  EXPECT_EQ(pake3_box, from_hex(pake("pake3_box")));

  const PakeResult helper = helper_pake();
  // Opens the vector's box, not the one sealed above. The optional is compared directly: an empty
  // one, meaning refused, is unequal to any Bytes, so nothing is dereferenced.
  EXPECT_EQ(open_box_first(from_hex(pake("pake3_box")), helper),
            bytes_of(pake("phone_hello_plaintext")));

  const Bytes paired_box = seal_pairing_box(helper, pake("paired_plaintext"));
  EXPECT_EQ(paired_box, from_hex(pake("paired_box")));
  EXPECT_EQ(phone_side::open_paired_box(*phone, paired_box), bytes_of(pake("paired_plaintext")));
}

TEST_F(KnownAnswerTest, KeyPairsAndAgreementIntermediates) {
  const IdentityKeyPair helper_identity = identity_key_pair(helper_identity_secret());
  // The secret must be kept byte for byte as it was given.
  EXPECT_EQ(bytes_of(helper_identity.secret.span()), sha256("helper identity"));
  EXPECT_EQ(bytes_of(helper_identity.public_key), from_hex(session("helper_identity_public")));
  EXPECT_EQ(bytes_of(x25519_public(phone_static_secret())),
            from_hex(session("phone_static_public")));
  EXPECT_EQ(bytes_of(x25519_public(secret_of(sha256("helper eph")))),
            from_hex(session("helper_ephemeral_public")));
  EXPECT_EQ(bytes_of(x25519_public(phone_ephemeral_secret())),
            from_hex(session("phone_ephemeral_public")));

  const Secret32 helper_ephemeral = secret_of(sha256("helper eph"));
  const Key32 phone_ephemeral_public = key_from_hex(session("phone_ephemeral_public"));
  // Three agreements feed the session. The first joins the two ephemeral keys, the second brings
  // in the helper's identity and the third the phone's static key, so changing any of these keys
  // changes the result.
  const std::optional<Secret32> dh1 = x25519(helper_ephemeral, phone_ephemeral_public);
  const std::optional<Secret32> dh2 = x25519(helper_identity_secret(), phone_ephemeral_public);
  const std::optional<Secret32> dh3 =
      x25519(helper_ephemeral, key_from_hex(session("phone_static_public")));
  // Fatal, because all three are dereferenced below.
  ASSERT_TRUE(dh1 && dh2 && dh3);
  EXPECT_EQ(bytes_of(dh1->span()), from_hex(session("dh1")));
  EXPECT_EQ(bytes_of(dh2->span()), from_hex(session("dh2")));
  EXPECT_EQ(bytes_of(dh3->span()), from_hex(session("dh3")));

  // The hash covers the device id and both ephemeral public keys, and it goes into session_prk
  // together with the three agreements, whose order counts.
  const Key32 th = detail::transcript_hash(device_id(), phone_ephemeral_public,
                                           key_from_hex(session("helper_ephemeral_public")));
  EXPECT_EQ(bytes_of(th), from_hex(session("transcript_hash")));
  EXPECT_EQ(bytes_of(detail::session_prk(th, *dh1, *dh2, *dh3).span()), from_hex(session("prk")));
}

TEST_F(KnownAnswerTest, SessionKeysAndBoxesOfBothSides) {
  SessionKeys helper = helper_keys();
  EXPECT_EQ(bytes_of(helper.helper_ephemeral_public), from_hex(session("helper_ephemeral_public")));
  EXPECT_EQ(bytes_of(helper.send_key.span()), from_hex(session("helper_send_key")));
  EXPECT_EQ(bytes_of(helper.receive_key.span()), from_hex(session("helper_receive_key")));
  // Derives the helper's send key straight from the vector's prk and the direction word. A
  // different word for each direction is what keeps the two keys apart.
  EXPECT_EQ(bytes_of(hkdf_expand(secret_from_hex(session("prk")), kHelperToPhoneWord).span()),
            from_hex(session("helper_send_key")));

  SessionKeys phone = phone_keys();
  // The phone's keys are the helper's crossed over: what one side sends with, the other receives
  // with.
  EXPECT_EQ(bytes_of(phone.send_key.span()), from_hex(session("helper_receive_key")));
  EXPECT_EQ(bytes_of(phone.receive_key.span()), from_hex(session("helper_send_key")));

  const Bytes welcome = seal_box_next(helper, session("welcome_plaintext"));
  EXPECT_EQ(welcome, from_hex(session("welcome_box_counter0")));
  EXPECT_EQ(open_box_next(welcome, phone), bytes_of(session("welcome_plaintext")));

  // The same text is sealed twice on purpose. The counter moves from 0 to 1 in between, so the two
  // boxes must differ, each matching its own vector entry.
  const Bytes ping0 = seal_box_next(phone, session("phone_ping_plaintext"));
  const Bytes ping1 = seal_box_next(phone, session("phone_ping_plaintext"));
  EXPECT_EQ(ping0, from_hex(session("phone_ping_box_counter0")));
  EXPECT_EQ(ping1, from_hex(session("phone_ping_box_counter1")));
  // The pings are opened in the order they were sealed, since the helper tries only its current
  // receive counter.
  EXPECT_EQ(open_box_next(ping0, helper), bytes_of(session("phone_ping_plaintext")));
  EXPECT_EQ(open_box_next(ping1, helper), bytes_of(session("phone_ping_plaintext")));
  // Two pings were opened and one welcome was sealed. The two directions count separately.
  EXPECT_EQ(helper.receive_counter, 2u);
  EXPECT_EQ(helper.send_counter, 1u);
}

TEST(BoxNonce, FourZeroBytesThenTheCounterLittleEndian) {
  struct Case {
    std::uint64_t counter;
    const char* nonce;
  };
  // The fourth case has eight different bytes, so it shows their order: 0x0102030405060708 puts 08
  // first after the zeros. The largest value shows that all 64 bits are used.
  const Case cases[] = {
      {0, "000000000000000000000000"},
      {1, "000000000100000000000000"},
      {2, "000000000200000000000000"},
      {0x0102030405060708, "000000000807060504030201"},
      {std::numeric_limits<std::uint64_t>::max(), "00000000ffffffffffffffff"},
  };
  for (const Case& c : cases) {
    const auto nonce = box_nonce(c.counter);
    EXPECT_EQ(Bytes(nonce.begin(), nonce.end()), from_hex(c.nonce)) << c.counter;
  }
}

// A helper and a phone that agreed keys with the system's random source.
class SessionTest : public ::testing::Test {
 protected:
  // The helper derives first, because the phone needs the ephemeral public key made in that call.
  // A fatal failure here keeps the test body from running on empty keys.
  void SetUp() override {
    std::optional<SessionKeys> helper = derive_session_keys(
        kDeviceId, helper_identity_.secret, phone_static_.public_key, phone_ephemeral_.public_key);
    ASSERT_TRUE(helper);
    std::optional<SessionKeys> phone = phone_side::derive_session_keys(
        kDeviceId, phone_static_.secret, phone_ephemeral_.secret, helper_identity_.public_key,
        helper->helper_ephemeral_public);
    ASSERT_TRUE(phone);
    helper_ = std::move(*helper);
    phone_ = std::move(*phone);
  }

  static constexpr std::string_view kDeviceId = "fedcba9876543210";
  // gtest builds a new fixture for each test, so these three key pairs are fresh every time.
  IdentityKeyPair helper_identity_ = phone_side::x25519_key_pair();
  IdentityKeyPair phone_static_ = phone_side::x25519_key_pair();
  IdentityKeyPair phone_ephemeral_ = phone_side::x25519_key_pair();
  SessionKeys helper_;
  SessionKeys phone_;
};

TEST_F(SessionTest, BothEndsAgreeAndEachSealUsesTheNextCounter) {
  EXPECT_EQ(bytes_of(helper_.send_key.span()), bytes_of(phone_.receive_key.span()));
  EXPECT_EQ(bytes_of(helper_.receive_key.span()), bytes_of(phone_.send_key.span()));
  // Distinct keys per direction matter because both directions count from 0 and would otherwise
  // use the same key and nonce for different texts.
  EXPECT_NE(bytes_of(helper_.send_key.span()), bytes_of(helper_.receive_key.span()));

  for (std::uint64_t n = 0; n < 3; ++n) {
    const Bytes box = seal_box_next(helper_, "{\"t\":\"pong\"}");
    EXPECT_EQ(helper_.send_counter, n + 1);
    EXPECT_EQ(box.size(), std::string_view("{\"t\":\"pong\"}").size() + kBoxTagBytes);
    // Opens with an explicit counter instead of open_box_next, which shows that box n really was
    // sealed under counter n. The size check above shows that a box carries only the text and its
    // tag, not the counter.
    EXPECT_EQ(open_box(phone_.receive_key, n, box), bytes_of("{\"t\":\"pong\"}"));
  }
  const Bytes empty = seal_box_next(phone_, "");
  EXPECT_EQ(empty.size(), kBoxTagBytes);
  // An empty text opens as empty Bytes, which is not the same as the empty optional of a refused
  // box.
  EXPECT_EQ(open_box_next(empty, helper_), Bytes{});
}

TEST_F(SessionTest, ABoxThatDoesNotOpenLeavesTheReceiveCounter) {
  const Bytes good = seal_box_next(phone_, "{\"t\":\"ping\"}");
  Bytes tampered_text = good;
  tampered_text.front() ^= 0x01;
  Bytes tampered_tag = good;
  tampered_tag.back() ^= 0x80;
  // The right key with counter 1 while the helper still expects 0. It is refused for now and must
  // open once the helper gets there.
  const Bytes other_counter = seal_box(phone_.send_key, 1, bytes_of("{\"t\":\"ping\"}"));
  // The right counter, but the key of the other direction, as if the helper's own kind of box were
  // sent back to it.
  const Bytes other_key = seal_box(phone_.receive_key, 0, bytes_of("{\"t\":\"ping\"}"));

  const std::optional<Bytes> refused[] = {
      std::nullopt,
      Bytes{},
      Bytes(good.begin(), good.begin() + 15),
      Bytes(good.begin(), good.end() - 1),
      tampered_text,
      tampered_tag,
      other_counter,
      other_key,
  };
  for (const std::optional<Bytes>& box : refused) {
    EXPECT_FALSE(open_box_next(box, helper_));
    // If a refused box moved the counter, one damaged box would put the two ends out of step and
    // the good box below would no longer open.
    EXPECT_EQ(helper_.receive_counter, 0u);
  }
  EXPECT_EQ(open_box_next(good, helper_), bytes_of("{\"t\":\"ping\"}"));
  EXPECT_EQ(helper_.receive_counter, 1u);
  // The same box again is a replay: its counter has been used.
  EXPECT_FALSE(open_box_next(good, helper_));
  // The good box moved the counter from 0 to 1, so the box refused earlier now fits and takes it
  // to 2.
  EXPECT_EQ(open_box_next(other_counter, helper_), bytes_of("{\"t\":\"ping\"}"));
  EXPECT_EQ(helper_.receive_counter, 2u);
}

TEST_F(SessionTest, KeysAreBoundToTheDeviceIdAndTheHelpersIdentity) {
  const IdentityKeyPair stranger = phone_side::x25519_key_pair();
  struct Case {
    std::string_view device_id;
    const Key32* helper_identity_public;
  };
  // The ids are one character shorter and one longer than the real one; the last case keeps the id
  // and swaps in another identity key.
  const Case cases[] = {
      {"fedcba987654321", &helper_identity_.public_key},
      {"fedcba98765432100", &helper_identity_.public_key},
      {kDeviceId, &stranger.public_key},
  };
  for (const Case& c : cases) {
    std::optional<SessionKeys> phone =
        phone_side::derive_session_keys(c.device_id, phone_static_.secret, phone_ephemeral_.secret,
                                        *c.helper_identity_public, helper_.helper_ephemeral_public);
    // A mismatch is not noticed while deriving: the phone still gets keys, only different ones.
    ASSERT_TRUE(phone);
    EXPECT_NE(bytes_of(phone->send_key.span()), bytes_of(helper_.receive_key.span()))
        << c.device_id;
    // The phone's new keys start at counter 0, and the helper's counter is still 0 because refused
    // boxes do not move it. The refusal therefore comes from the key and not from the counter.
    EXPECT_FALSE(open_box_next(seal_box_next(*phone, "{\"t\":\"ping\"}"), helper_));
  }
}

// X25519 public keys of low order: X25519 of any secret with them is all zeros.
constexpr const char* kLowOrderKeys[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
};

TEST_F(SessionTest, LowOrderPhoneKeysGiveNoKeys) {
  // Ordinary keys must not be flagged, or the refusals below would prove nothing.
  EXPECT_FALSE(is_low_order_key(phone_static_.public_key));
  EXPECT_FALSE(is_low_order_key(phone_ephemeral_.public_key));
  for (const char* hex : kLowOrderKeys) {
    const Key32 low = key_from_hex(hex);
    EXPECT_TRUE(is_low_order_key(low)) << hex;
    EXPECT_FALSE(x25519(helper_identity_.secret, low)) << hex;
    // The low key is tried in each of the phone's two places with a good key in the other, so each
    // refusal can only come from the low one.
    EXPECT_FALSE(
        derive_session_keys(kDeviceId, helper_identity_.secret, low, phone_ephemeral_.public_key))
        << "static " << hex;
    EXPECT_FALSE(
        derive_session_keys(kDeviceId, helper_identity_.secret, phone_static_.public_key, low))
        << "ephemeral " << hex;
  }
}

// A pairing exchange between the helper and the phone, both on the system's random source.
class PairingTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kCode = "Q4T9XM";
};

TEST_F(PairingTest, SameCodeAgreesAndEachSideAcceptsTheOthersCode) {
  // The three calls depend on one another: pake_respond needs the phone's element, and pake_finish
  // needs both the phone's own start and the helper's answer.
  const phone_side::PakeStart start = phone_side::pake_start(kCode);
  const std::optional<PakeResult> helper = pake_respond(kCode, start.T);
  ASSERT_TRUE(helper);
  const std::optional<PakeResult> phone = phone_side::pake_finish(kCode, start, helper->S);
  ASSERT_TRUE(phone);
  EXPECT_EQ(bytes_of(helper->pairing_key.span()), bytes_of(phone->pairing_key.span()));
  EXPECT_TRUE(phone_side::verify_helper_mac(*phone, helper_mac(*helper)));
  EXPECT_TRUE(verify_phone_mac(*helper, phone_side::phone_mac(*phone)));
  EXPECT_EQ(open_box_first(phone_side::seal_pake3_box(*phone, "{}"), *helper), bytes_of("{}"));
}

TEST_F(PairingTest, WrongCodeGivesOtherKeysAndEveryCheckFails) {
  // The phone's code differs from kCode in its last character only.
  const phone_side::PakeStart start = phone_side::pake_start("Q4T9XN");
  const std::optional<PakeResult> helper = pake_respond(kCode, start.T);
  ASSERT_TRUE(helper);
  const std::optional<PakeResult> phone = phone_side::pake_finish("Q4T9XN", start, helper->S);
  // Both sides still get a result, so having one is no proof that the codes match. Only the MACs
  // and the boxes below tell.
  ASSERT_TRUE(phone);
  EXPECT_NE(bytes_of(helper->pairing_key.span()), bytes_of(phone->pairing_key.span()));
  EXPECT_FALSE(phone_side::verify_helper_mac(*phone, helper_mac(*helper)));
  EXPECT_FALSE(verify_phone_mac(*helper, phone_side::phone_mac(*phone)));
  EXPECT_FALSE(open_box_first(phone_side::seal_pake3_box(*phone, "{}"), *helper));
}

TEST_F(PairingTest, OnlyTheExactThirtyTwoByteCodePasses) {
  const phone_side::PakeStart start = phone_side::pake_start(kCode);
  const std::optional<PakeResult> helper = pake_respond(kCode, start.T);
  ASSERT_TRUE(helper);
  const std::optional<PakeResult> phone = phone_side::pake_finish(kCode, start, helper->S);
  ASSERT_TRUE(phone);
  const Key32 good = phone_side::phone_mac(*phone);

  // Flipping one bit at either end shows that the comparison reaches from the first byte to the
  // last.
  Bytes wrong_last(good.begin(), good.end());
  wrong_last.back() ^= 0x01;
  Bytes wrong_first(good.begin(), good.end());
  wrong_first.front() ^= 0x80;
  Bytes longer(good.begin(), good.end());
  longer.push_back(0);
  // Besides the empty, 31-byte and 33-byte inputs, the helper's own MAC is tried: sending it back
  // must not count as the phone's.
  const Bytes refused[] = {
      Bytes{},     Bytes(good.begin(), good.end() - 1), longer, wrong_last,
      wrong_first, bytes_of(helper_mac(*helper)),
  };
  for (const Bytes& mac : refused) {
    EXPECT_FALSE(verify_phone_mac(*helper, mac)) << mac.size();
  }
  // The unchanged bytes still pass after all the refusals, so a failed check does not spoil the
  // result.
  EXPECT_TRUE(verify_phone_mac(*helper, Bytes(good.begin(), good.end())));
  EXPECT_FALSE(phone_side::verify_helper_mac(*phone, Bytes(31)));
}

TEST_F(PairingTest, TheIdentityElementIsAnAcceptedPhoneElement) {
  const std::optional<PakeResult> result = pake_respond(kCode, Key32{});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->T, Key32{});
  // The helper's answer must still be a proper ristretto255 point.
  EXPECT_EQ(crypto_core_ristretto255_is_valid_point(result->S.data()), 1);
}

TEST_F(PairingTest, AnIdentitySharedElementStillGivesAgreeingKeys) {
  // A phone scalar of zero makes T = w·M, so the helper's K is the identity, as is the phone's.
  const phone_side::PakeStart start = phone_side::pake_start(kCode, replay({Bytes(64, 0)}));
  const std::optional<PakeResult> helper = pake_respond(kCode, start.T);
  ASSERT_TRUE(helper);
  const std::optional<PakeResult> phone = phone_side::pake_finish(kCode, start, helper->S);
  ASSERT_TRUE(phone);
  // Recomputes the key from the two exchanged elements with a default Secret32 as the shared
  // element, to show that this case goes through the ordinary key derivation.
  EXPECT_EQ(bytes_of(helper->pairing_key.span()),
            bytes_of(detail::pairing_key(helper->T, helper->S, Secret32{}).span()));
  EXPECT_EQ(bytes_of(helper->pairing_key.span()), bytes_of(phone->pairing_key.span()));
}

TEST_F(PairingTest, ElementsThatDoNotDecodeAreRefused) {
  // Bad encodings: non-canonical field elements, negative ones, non-square x², negative xy, and
  // s = −1, which gives y = 0.
  const char* bad[] = {
      "00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "f3ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "26948d35ca62e643e26a83177332e6b6afeb9d08e4268b650f1f5bbd8d81d371",
      "4eac077a713c57b4f4397629a4145982c661f48044dd3f96427d40b147d9742f",
      "3eb858e78f5a7254d8c9731174a94f76755fd3941c0ac93735c07ba14579630e",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  // The start and the code are good and stay the same throughout, so each refusal is down to the
  // element alone. Both roles must refuse it.
  const phone_side::PakeStart start = phone_side::pake_start(kCode);
  for (const char* hex : bad) {
    EXPECT_FALSE(pake_respond(kCode, key_from_hex(hex))) << hex;
    EXPECT_FALSE(phone_side::pake_finish(kCode, start, key_from_hex(hex))) << hex;
  }
}

TEST(SystemRandom, FillsBuffersLongerThanOneRequest) {
  // Both buffers start as zeros, so bytes left unwritten would show. 64 random bytes are all zero
  // with a chance of 2^-512, so the last check does not fail by luck.
  Bytes first(1000, 0);
  Bytes second(1000, 0);
  system_random(first);
  system_random(second);
  EXPECT_NE(first, second);
  // The last part comes from the fourth request; it must have been written too.
  EXPECT_FALSE(std::all_of(first.end() - 64, first.end(), [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace tavrinel
