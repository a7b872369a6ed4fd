// The pipeline objects that stand around the filter during a job. Each
// factory hands out the object's first reference.
#pragma once

#include "pipeline/JobContext.h"
#include "platform/com/ComPtr.h"
#include "xps/filter/PrintPipeline.h"

#include <atomic>
#include <memory>
#include <string>

namespace pipeline {

// What the filter told the manager control (written from any thread).
struct ManagerRecord {
    std::atomic<bool> shutdownRequested{false};
    std::atomic<HRESULT> shutdownReason{S_OK};
    std::atomic<int> finished{0};
};

// Items are copied in and out (VariantCopy); thread-safe.
ComPtr<IPrintPipelinePropertyBag> MakePropertyBag();
// "PerUserPrintTicket": each GetStream reads the bytes from the start.
ComPtr<IPrintReadStreamFactory> MakeTicketFactory(std::string bytes);
ComPtr<IPrintPipelineManagerControl> MakeManager(std::shared_ptr<ManagerRecord> record);
ComPtr<IInterFilterCommunicator> MakeCommunicator(ComPtr<IXpsDocumentProvider> provider,
                                                  ComPtr<IXpsDocumentConsumer> consumer);

} // namespace pipeline
