/*
 * Checks the glue code for the query service. The method path constants must follow the order of
 * the service descriptor's methods. decode_response must turn response bytes, whether whole or
 * split across gRPC slices, into the typed message, or into an INTERNAL status whose text names
 * the failing field path.
 */
#include "common/proto/query_service.h"

#include <gtest/gtest.h>

#include "common/proto/proto_test_util.h"
#include "common/proto/query.pb.h"

namespace velmora::proto {
namespace {

using testing::from_hex;

TEST(QueryServiceTest, MethodPathsMatchTheService) {
  const google::protobuf::ServiceDescriptor* service = query::LoginRequest::descriptor()->file()->FindServiceByName("QueryService");
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(service->full_name(), "query.QueryService");
  const char* paths[] = {query_method::kLogin, query_method::kQuery, query_method::kLogout,
                         query_method::kGetClusterLeader, query_method::kCheckImportFiles,
                         query_method::kBulkload};
  ASSERT_EQ(service->method_count(), 6);
  // paths[i] is compared with method(i), so the constants have to be listed in the order the
  // service declares its methods.
  for (int i = 0; i < service->method_count(); ++i) {
    EXPECT_EQ(paths[i], "/query.QueryService/" + service->method(i)->name());
  }
}

TEST(QueryServiceTest, DecodeResponse) {
  auto ok = decode_response<query::LogoutResponse>(from_hex("08 01 12 02 6E 6F"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->status(), 1);
  EXPECT_EQ(ok->msg(), "no");

  auto bad = decode_response<query::ClientResponse>(from_hex("12 06 12 04 0A 02 18 01"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().error_code(), grpc::StatusCode::INTERNAL);
  // The path runs from the deepest message where decoding failed out to the top-level response,
  // and ends with the wire-type mismatch.
  EXPECT_EQ(bad.error().error_message(),
            "failed to decode Protobuf message: ValueMsg.object: ArrayMsg.value: DataSetMsg.row: "
            "ClientResponse.result: invalid wire type: Varint (expected ThirtyTwoBit)");
}

TEST(QueryServiceTest, DecodeResponseFromSlices) {
  // A field split across slices, as gRPC may deliver it.
  grpc::Slice slices[] = {grpc::Slice(from_hex("0A 06 31 30 2E 30")), grpc::Slice(from_hex("2E 31 12 01 35"))};
  grpc::ByteBuffer buffer(slices, 2);
  auto leader = decode_response<query::GetClusterLeaderResponse>(buffer);
  ASSERT_TRUE(leader.ok());
  EXPECT_EQ(leader->ip(), "10.0.1");
  EXPECT_EQ(leader->service_port(), "5");

  grpc::Slice empty;
  // An empty buffer decodes to a default message, so every field reads as zero.
  auto none = decode_response<query::BulkloadResponse>(grpc::ByteBuffer(&empty, 1));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->state(), 0);
}

}  // namespace
}  // namespace velmora::proto
