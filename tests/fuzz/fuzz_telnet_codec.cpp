// Arbitrary server bytes in arbitrary chunks into the Telnet / COM-PORT-OPTION codec, with
// the client's own commands in between, and the same bytes into the refusal watch.
// Checked: data never exceeds what came in, replies stay bounded (no answer without a
// request: a peer cannot make us loop), and escaped data comes back unchanged.
#include <cstdlib>

#include "link/telnet_codec.h"

using namespace deze;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TelnetCodec codec;
  RefusalWatch watch;
  std::vector<uint8_t> out, reply, passed;
  codec.Start(&reply);
  size_t fed = 0;
  size_t answered = 0;  // reply bytes owed to what came in
  size_t i = 0;
  while (i < size) {
    // A control byte: chunk length (low 5 bits), then a client action in the top bits.
    const uint8_t ctl = data[i++];
    const size_t chunk = std::min<size_t>(ctl & 0x1F, size - i);
    const size_t before = out.size();
    const size_t replyBefore = reply.size();
    codec.Receive(data + i, chunk, &out, &reply);
    watch.Take(out.data() + before, out.size() - before, &passed);
    i += chunk;
    fed += chunk;
    // Each request is three bytes and gets at most one three-byte answer.
    answered += reply.size() - replyBefore;
    if (answered > fed) std::abort();
    switch (ctl >> 5) {
      case 1: {
        LinkSettings s;
        s.baudRate = 1200 << (ctl & 7);
        s.parity = static_cast<Parity>(ctl % 5);
        codec.SetLine(ToComPort(s), &reply);
        break;
      }
      case 2:
        codec.Purge(&reply);
        break;
      case 3:
        codec.EndPurgeWait();
        break;
      case 4:
        codec.SetDtr(ctl & 1, &reply);
        break;
      default:
        break;
    }
  }
  if (out.size() > fed || passed.size() > out.size()) std::abort();

  // Whatever the program sends, once escaped, decodes to itself on a fresh codec.
  std::vector<uint8_t> wire, back, ignored;
  TelnetCodec::Escape(data, size, &wire);
  TelnetCodec fresh;
  fresh.Receive(wire.data(), wire.size(), &back, &ignored);
  if (back.size() != size || !std::equal(back.begin(), back.end(), data) || !ignored.empty())
    std::abort();
  return 0;
}
