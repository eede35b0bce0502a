// One scan through SANE: the device named exactly, its mode and resolution
// set by option name, one frame read into memory.
#include <sane/sane.h>
#include <sane/saneopts.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "devices/SaneDevices.h"

namespace zelvio {

namespace {

std::string StatusText(SANE_Status Status) { return sane_strstatus(Status); }

// The constructor opens the device and sets its options, Read runs the scan and converts it to 8
// bits, the destructor ends it. Options are looked up by name at each use, because setting one may
// change which others are active.
class TSaneScanSource : public TScanSource {
 public:
  TSaneScanSource(const std::string& Name, bool Color, int Resolution) {
    if (!Session.Ready()) throw std::runtime_error("Cannot find device '" + Name + "'");
    // sane_open with a name in another letter case would load whatever
    // backend its prefix names: only a name SANE lists is opened.
    bool Listed = false;
    // The listing opens a second session while the Session member holds the first, so SANE stays
    // up between the listing and sane_open.
    for (const auto& Device : ListSaneDeviceNames()) Listed = Listed || Device == Name;
    if (!Listed) throw std::runtime_error("Cannot find device '" + Name + "'");
    const SANE_Status Status = sane_open(Name.c_str(), &Handle);
    if (Status != SANE_STATUS_GOOD) {
      Handle = nullptr;
      throw std::runtime_error("Cannot open device '" + Name + "': " + StatusText(Status));
    }
    try {
      SetString(SANE_NAME_SCAN_MODE,
                Color ? SANE_VALUE_SCAN_MODE_COLOR : SANE_VALUE_SCAN_MODE_GRAY);
      // JPEG takes 8 bits per sample; 1 and 16 bits are converted if the
      // device cannot be told.
      SetNumber(SANE_NAME_BIT_DEPTH, 8, false);
      // A single resolution option is preferred, the separate X option is the fallback. The throw
      // here is for a device with neither; a refused value already throws inside SetNumber.
      if (!SetNumber(SANE_NAME_SCAN_RESOLUTION, Resolution, false) &&
          !SetNumber(SANE_NAME_SCAN_X_RESOLUTION, Resolution, false))
        throw std::runtime_error("The scanner has no resolution setting");
      SetNumber(SANE_NAME_SCAN_Y_RESOLUTION, Resolution, false);
    } catch (...) {
      // The destructor does not run when the constructor throws, so the handle is closed here.
      sane_close(Handle);
      throw;
    }
  }

  ~TSaneScanSource() override {
    // Must not run while another thread is still in Read, which uses the handle.
    sane_cancel(Handle);
    sane_close(Handle);
  }

  // Only marks the scan: the reading thread stops at its next piece.
  // SANE allows sane_cancel from another thread, but backends close their
  // pipes under the reader's feet (the test backend does): a read that never
  // returns is left to the scan's time-out instead.
  void Cancel() override { Cancelled = true; }

  TScanFrame Read() override {
    if (Cancelled) throw std::runtime_error("Cancelled");
    SANE_Status Status = sane_start(Handle);
    if (Status != SANE_STATUS_GOOD) throw std::runtime_error(StatusText(Status));
    // Asked after sane_start, because before it the parameters are only an estimate.
    SANE_Parameters P{};
    Status = sane_get_parameters(Handle, &P);
    if (Status != SANE_STATUS_GOOD) throw std::runtime_error(StatusText(Status));
    if (P.format != SANE_FRAME_GRAY && P.format != SANE_FRAME_RGB)
      throw std::runtime_error("The scanner sends its colours in separate frames");
    if (P.depth != 1 && P.depth != 8 && P.depth != 16)
      throw std::runtime_error("Unsupported sample depth " + std::to_string(P.depth));
    std::string Raw;
    // SANE gives -1 lines when the height is not known in advance, so this is only a hint for the
    // buffer; the real height comes from the bytes received.
    if (P.lines > 0) Raw.reserve(static_cast<size_t>(P.bytes_per_line) * P.lines);
    std::string Chunk(64 * 1024, '\0');
    for (;;) {
      if (Cancelled) throw std::runtime_error("Cancelled");
      SANE_Int Got = 0;
      Status = sane_read(Handle, reinterpret_cast<SANE_Byte*>(Chunk.data()),
                         static_cast<SANE_Int>(Chunk.size()), &Got);
      if (Status == SANE_STATUS_EOF) break;
      if (Status != SANE_STATUS_GOOD) throw std::runtime_error(StatusText(Status));
      // A read may return fewer bytes than asked for, even none, without being the end; only
      // SANE_STATUS_EOF ends the loop.
      Raw.append(Chunk.data(), static_cast<size_t>(Got));
    }
    TScanFrame Frame;
    Frame.Channels = P.format == SANE_FRAME_RGB ? 3 : 1;
    Frame.Width = P.pixels_per_line;
    const size_t Line = static_cast<size_t>(P.bytes_per_line);
    if (Line == 0 || Frame.Width <= 0) throw std::runtime_error("The scanner sent no picture");
    // Whole lines only: with 7650 bytes per line, 76900 bytes give 10 lines, and the last 400
    // bytes are not used.
    Frame.Height = static_cast<int>(Raw.size() / Line);
    if (Frame.Height == 0) throw std::runtime_error("The scanner sent no picture");
    Frame.Pixels = ToEightBits(Raw, P, Frame);
    // Read back from the device, which may have rounded the value asked for. Y falls back to X,
    // and X to the common option; both stay at -1 when the device tells neither.
    Frame.ResolutionX = ReadNumber(SANE_NAME_SCAN_X_RESOLUTION);
    if (Frame.ResolutionX <= 0) Frame.ResolutionX = ReadNumber(SANE_NAME_SCAN_RESOLUTION);
    Frame.ResolutionY = ReadNumber(SANE_NAME_SCAN_Y_RESOLUTION);
    if (Frame.ResolutionY <= 0) Frame.ResolutionY = Frame.ResolutionX;
    return Frame;
  }

 private:
  static std::string ToEightBits(const std::string& Raw, const SANE_Parameters& P,
                                 const TScanFrame& F) {
    // Output rows are packed, Width * Channels bytes each, while input rows start every
    // bytes_per_line bytes; padding at a row's end is dropped.
    const size_t Samples = static_cast<size_t>(F.Width) * F.Channels;
    std::string Out(Samples * F.Height, '\0');
    const auto* In = reinterpret_cast<const unsigned char*>(Raw.data());
    for (int Y = 0; Y < F.Height; ++Y) {
      const unsigned char* Row = In + static_cast<size_t>(Y) * P.bytes_per_line;
      char* Dst = Out.data() + static_cast<size_t>(Y) * Samples;
      for (size_t I = 0; I < Samples; ++I) {
        unsigned char V;
        if (P.depth == 8) {
          V = Row[I];
        } else if (P.depth == 16) {
          uint16_t S;  // host order
          std::memcpy(&S, Row + 2 * I, 2);
          // Keeps the high byte: 0x80FF becomes 0x80.
          V = static_cast<unsigned char>(S >> 8);
        } else {
          // 1 bit per sample, 1 is black.
          V = (Row[I / 8] & (0x80 >> (I % 8))) ? 0 : 255;
        }
        Dst[I] = static_cast<char>(V);
      }
    }
    return Out;
  }

  // The option's number, or -1 when it has none.
  int Find(const char* Name, const SANE_Option_Descriptor** Found) {
    SANE_Int Count = 0;
    if (sane_control_option(Handle, 0, SANE_ACTION_GET_VALUE, &Count, nullptr) != SANE_STATUS_GOOD)
      return -1;
    // Option 0 holds the number of options, itself included: a count of 5 means 1 to 4 are left to
    // search.
    for (SANE_Int I = 1; I < Count; ++I) {
      const SANE_Option_Descriptor* D = sane_get_option_descriptor(Handle, I);
      if (D != nullptr && D->name != nullptr && std::strcmp(D->name, Name) == 0 &&
          SANE_OPTION_IS_ACTIVE(D->cap) && SANE_OPTION_IS_SETTABLE(D->cap)) {
        *Found = D;
        return I;
      }
    }
    return -1;
  }

  void SetString(const char* Name, const char* Value) {
    const SANE_Option_Descriptor* D = nullptr;
    const int I = Find(Name, &D);
    // A device without a settable mode is scanned in the mode it has.
    if (I < 0 || D->type != SANE_TYPE_STRING) return;
    std::string Buffer(Value);
    // SANE may write the value it chose back into the buffer, so it must hold the option's full
    // size: "Gray" needs 5 bytes with its terminator, but gets 32 when D->size is 32.
    Buffer.resize(std::max<size_t>(Buffer.size() + 1, static_cast<size_t>(D->size)), '\0');
    const SANE_Status Status =
        sane_control_option(Handle, I, SANE_ACTION_SET_VALUE, Buffer.data(), nullptr);
    if (Status != SANE_STATUS_GOOD)
      throw std::runtime_error(std::string("The scanner refused ") + Name + " " + Value + ": " +
                               StatusText(Status));
  }

  // Sets an integer or fixed-point option; false when the device has none.
  bool SetNumber(const char* Name, int Value, bool Required) {
    const SANE_Option_Descriptor* D = nullptr;
    const int I = Find(Name, &D);
    if (I < 0 || (D->type != SANE_TYPE_INT && D->type != SANE_TYPE_FIXED)) return false;
    // Fixed-point words carry 16 fraction bits: 300 is passed as 300 * 65536 = 19660800.
    SANE_Word Word = D->type == SANE_TYPE_FIXED ? SANE_FIX(Value) : Value;
    const SANE_Status Status =
        sane_control_option(Handle, I, SANE_ACTION_SET_VALUE, &Word, nullptr);
    if (Status != SANE_STATUS_GOOD) {
      // Only a refused bit depth is tolerated, since Read converts the other depths; a refused
      // resolution throws.
      if (!Required && std::strcmp(Name, SANE_NAME_BIT_DEPTH) == 0) return false;
      throw std::runtime_error(std::string("The scanner refused ") + Name + " " +
                               std::to_string(Value) + ": " + StatusText(Status));
    }
    return true;
  }

  // Unlike Find, accepts options that can be read but not set. -1 stands for no usable value,
  // which Read tests with <= 0.
  double ReadNumber(const char* Name) {
    SANE_Int Count = 0;
    if (sane_control_option(Handle, 0, SANE_ACTION_GET_VALUE, &Count, nullptr) != SANE_STATUS_GOOD)
      return -1;
    for (SANE_Int I = 1; I < Count; ++I) {
      const SANE_Option_Descriptor* D = sane_get_option_descriptor(Handle, I);
      if (D == nullptr || D->name == nullptr || std::strcmp(D->name, Name) != 0) continue;
      if (!SANE_OPTION_IS_ACTIVE(D->cap)) return -1;
      SANE_Word Word = 0;
      if (D->type != SANE_TYPE_INT && D->type != SANE_TYPE_FIXED) return -1;
      if (sane_control_option(Handle, I, SANE_ACTION_GET_VALUE, &Word, nullptr) != SANE_STATUS_GOOD)
        return -1;
      return D->type == SANE_TYPE_FIXED ? SANE_UNFIX(Word) : Word;
    }
    return -1;
  }

  // Destroyed after the destructor's body has closed the handle, so sane_exit cannot come before
  // sane_close.
  TSaneSession Session;
  SANE_Handle Handle = nullptr;
  // Set by the cancelling thread while Read polls it; it is not reset, so a later Read throws at
  // once.
  std::atomic<bool> Cancelled{false};
};

}  // namespace

std::unique_ptr<TScanSource> OpenSaneScanner(const std::string& Name, bool Color, int Resolution) {
  return std::make_unique<TSaneScanSource>(Name, Color, Resolution);
}

}  // namespace zelvio
