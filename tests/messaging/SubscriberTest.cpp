// The handler base: error reports to the page and the local user, dialogs
// handed to the main thread, and opening enveloped data.
#include <gtest/gtest.h>

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <future>

#include "MessagingFixture.h"
#include "support/MainLoopThread.h"
#include "support/ManualUi.h"

using namespace zelvio;
using namespace zelvio::test;

namespace {

// A live probe handler for identifier "r", reachable by the test.
TProbeHandler* LiveProbe(TDispatcherRig& Rig) {
  TProbeHandler* Probe = nullptr;
  RouteToProbe(*Rig.Manager, rtPing, Rig.Probes, [&Probe](TProbeHandler& H) { Probe = &H; });
  Rig.Text(R"({"id":"r","type":"ping"})");
  return Probe;
}

}  // namespace

TEST(Subscriber, ReportErrorGoesToTheTargetsWithTheReplyFirst) {
  struct TCase {
    TReportTarget Target;
    bool Reply, Dialog;
  };
  for (const TCase& C :
       {TCase{rpClient, true, false}, TCase{rpUser, false, true}, TCase{rpBoth, true, true}}) {
    SCOPED_TRACE(C.Target);
    TManualUi Ui(mbOK);
    TDispatcherRig Rig(ServicesWith(nullptr, &Ui));
    Ui.FrameCount = [&] { return Rig.Connection.Frames().size(); };
    TProbeHandler* Probe = LiveProbe(Rig);
    ASSERT_NE(Probe, nullptr);
    Probe->ReportError("Printer on fire", C.Target);

    const auto Texts = Rig.Connection.Texts();
    EXPECT_EQ(
        Texts,
        C.Reply ? std::vector<std::string>{R"({"id":"r","type":"error","data":"Printer on fire"})"}
                : std::vector<std::string>{});
    EXPECT_EQ(Rig.Log.ErrorCount(), C.Reply ? 1u : 0u);
    const auto Shown = Ui.Snapshot();
    ASSERT_EQ(Shown.size(), C.Dialog ? 1u : 0u);
    if (C.Dialog) {
      EXPECT_EQ(Shown[0].Title, "Zelvio");
      EXPECT_EQ(Shown[0].Text, "Printer on fire");
      EXPECT_EQ(Shown[0].Kind, TDialogKind::dkError);
      EXPECT_EQ(Shown[0].Buttons, unsigned{mbOK});
      EXPECT_EQ(Shown[0].FramesBefore, C.Reply ? 1u : 0u);
    }
  }
}

TEST(Subscriber, DialogsFromAHandlerThreadAreShownOnTheMainThread) {
  TMainLoopThread Loop;
  TManualUi Ui(mbCancel, &Loop.Main());
  TDispatcherRig Rig(ServicesWith(&Loop.Main(), &Ui));
  Ui.FrameCount = [&] { return Rig.Connection.Frames().size(); };
  TProbeHandler* Probe = nullptr;
  Loop.Main().Invoke([&] { Probe = LiveProbe(Rig); });
  ASSERT_NE(Probe, nullptr);

  TDialogButton Pressed = mbNone;
  std::thread([&] {
    Pressed =
        Probe->ShowDialog("Turn the pages over", TDialogKind::dkConfirmation, mbOK | mbCancel);
    Probe->ReportError("Out of paper", rpBoth);
  }).join();
  EXPECT_EQ(Pressed, mbCancel);
  ASSERT_TRUE(WaitUntil([&] { return Ui.Snapshot().size() == 2; }));
  const auto Shown = Ui.Snapshot();
  EXPECT_TRUE(Shown[0].OnMain);
  EXPECT_TRUE(Shown[1].OnMain);
  EXPECT_EQ(Shown[1].FramesBefore, 1u);

  // The main thread never waits for a person.
  Loop.Main().Invoke([&] {
    EXPECT_THROW(Probe->ShowDialog("Here?", TDialogKind::dkWarning, mbOK), std::logic_error);
  });

  // At shutdown nobody answers: the box counts as closed, and is not shown.
  Loop.Main().Cancel();
  std::thread([&] {
    Pressed = Probe->ShowDialog("Still there?", TDialogKind::dkWarning, mbOK | mbCancel);
  }).join();
  EXPECT_EQ(Pressed, mbCancel);
  EXPECT_EQ(Ui.Snapshot().size(), 2u);
  Rig.Manager.reset();
  Rig.Connection.End();
}

// An error reported to the page and the person while the page goes: the
// box outlives the handler, its dispatcher and its connection.
TEST(Subscriber, ReportErrorToBothDoesNotWaitForTheBoxAndSurvivesTheConnectionEnding) {
  TMainLoopThread Loop;
  TManualUi Ui(std::nullopt, &Loop.Main());  // nobody answers until the test does
  {
    TDispatcherRig Rig(ServicesWith(&Loop.Main(), &Ui));
    std::atomic<bool> Reported{false};
    std::promise<void> Go;
    auto Started = Go.get_future().share();
    // One report from the main thread inside the handler's own code, one
    // from its thread while the connection ends.
    RouteToProbe(*Rig.Manager, rtPing, Rig.Probes, [&Reported, Started](TProbeHandler& H) {
      H.ReportError("Jammed", rpBoth);
      EXPECT_EQ(H.ID, "r");  // still there: the box did not run the loop
      H.Worker = std::thread([&H, &Reported, Started] {
        Started.wait();
        H.ReportError("Jammed again", rpBoth);
        Reported = true;
      });
    });
    Loop.Main().Invoke([&] { Rig.Text(R"({"id":"r","type":"ping"})"); });
    Go.set_value();
    // The connection ends while the thread reports; the handler's destructor
    // joins it, which only works if the report does not wait for the box.
    Loop.Main().Invoke([&] {
      Rig.Manager.reset();
      Rig.Connection.End();
    });
    EXPECT_TRUE(Reported);
    EXPECT_EQ(Rig.Probes.Destroyed, 1);
    const auto Texts = Rig.Connection.Texts();
    ASSERT_GE(Texts.size(), 1u);
    EXPECT_EQ(Texts[0], R"({"id":"r","type":"error","data":"Jammed"})");
  }
  ASSERT_TRUE(WaitUntil([&] { return Ui.Snapshot().size() == 2; }));
  // Answered after everything of the page has gone.
  Loop.Main().Invoke([&] {
    Ui.AnswerBox(mbOK);
    Ui.AnswerBox(mbOK);
  });
}

namespace {

// A recipient certificate with its key, made for the test.
TCertificate MakeRecipient() {
  EVP_PKEY* Key = EVP_RSA_gen(2048);
  X509* Cert = X509_new();
  X509_set_version(Cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(Cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(Cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(Cert), 3600);
  X509_set_pubkey(Cert, Key);
  X509_NAME* Name = X509_get_subject_name(Cert);
  X509_NAME_add_entry_by_txt(Name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("recipient"), -1, -1, 0);
  X509_set_issuer_name(Cert, Name);
  X509_sign(Cert, Key, EVP_sha256());
  return MakeCertificate(Cert, Key);
}

std::string Envelope(const TCertificate& For, const std::string& Content) {
  STACK_OF(X509)* Recipients = sk_X509_new_null();
  sk_X509_push(Recipients, For.Cert.get());
  BIO* In = BIO_new_mem_buf(Content.data(), static_cast<int>(Content.size()));
  CMS_ContentInfo* Cms = CMS_encrypt(Recipients, In, EVP_aes_256_cbc(), CMS_BINARY);
  unsigned char* Bytes = nullptr;
  BIO* Plain = BIO_new(BIO_s_mem());
  i2d_CMS_bio(Plain, Cms);
  const long Len = BIO_get_mem_data(Plain, reinterpret_cast<char**>(&Bytes));
  std::string Text(4 * ((static_cast<size_t>(Len) + 2) / 3) + 1, '\0');
  const int N =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(Text.data()), Bytes, static_cast<int>(Len));
  Text.resize(static_cast<size_t>(N));
  BIO_free(Plain);
  CMS_ContentInfo_free(Cms);
  BIO_free(In);
  sk_X509_free(Recipients);
  return Text;
}

const std::string DecryptPrefix = "Decrypting File Password: Could not decrypt the message. \r\n";

}  // namespace

TEST(Subscriber, OpensEnvelopedDataForTheDispatchersCertificate) {
  const TCertificate Recipient = MakeRecipient();
  TDispatcherRig Rig({}, Recipient);
  TProbeHandler* Probe = LiveProbe(Rig);
  std::string Text;
  // Line breaks as base64 encoders write them are accepted.
  std::string Data = Envelope(Recipient, "s3cret pass");
  Data.insert(40, "\r\n");
  EXPECT_TRUE(Probe->OpenEnvelopedData(Text, Data));
  EXPECT_EQ(Text, "s3cret pass");
  EXPECT_TRUE(Rig.Connection.Frames().empty());
}

TEST(Subscriber, FailingToOpenEnvelopedDataSendsTheDecryptionErrorWithoutId) {
  const TCertificate Recipient = MakeRecipient();
  const TCertificate Other = MakeRecipient();
  struct TCase {
    const char* Name;
    TCertificate Cert;
    std::string Data;
    std::string Expected;  // the start of the error text after the prefix
  };
  const std::vector<TCase> Cases = {
      {"no certificate",
       {},
       Envelope(Recipient, "x"),
       "ECertificateError: No certificate with a private key to decrypt with"},
      {"not base64", Recipient, "!!!not base64!!!",
       "EConvertError: The data is not valid base64 text"},
      {"not CMS", Recipient, "aGVsbG8gd29ybGQ=", "ECMSError: The data is not a CMS structure"},
      {"another recipient", Other, Envelope(Recipient, "x"),
       "ECMSError: The message could not be decrypted"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TDispatcherRig Rig({}, Case.Cert);
    TProbeHandler* Probe = LiveProbe(Rig);
    std::string Text = "stale";
    EXPECT_FALSE(Probe->OpenEnvelopedData(Text, Case.Data));
    EXPECT_EQ(Text, "");
    const auto Texts = Rig.Connection.Texts();
    ASSERT_EQ(Texts.size(), 1u);
    const auto Reply = nlohmann::ordered_json::parse(Texts[0]);
    EXPECT_EQ(Reply["id"], "NO_ID");
    EXPECT_EQ(Reply["type"], "error");
    EXPECT_EQ(Reply["data"].get<std::string>().rfind(DecryptPrefix + Case.Expected, 0), 0u)
        << Reply["data"];
    EXPECT_EQ(Rig.Log.ErrorCount(), 1u);
  }
}
