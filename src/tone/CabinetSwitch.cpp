/*
 * Hands cabinet choices from the message thread to the audio thread. post builds a Choice and
 * swaps it into the mailbox. process picks it up only between fades, catches it up on input
 * recorded since it was built, and crossfades from the previous choice. The previous choice then
 * returns through retiredFifo, and freeRetired deletes it on the message thread. remember records
 * each block's input before convolving, so historyWritten counts exactly what the cabinets were
 * fed. reset advances historyStart so neither build nor catchUp replays earlier samples.
 */
#include "tone/CabinetSwitch.h"

#include "tone/AmpModel.h"
#include "tone/CabinetImpulse.h"

#include <cmath>

namespace larkpin
{

CabinetSwitch::CabinetSwitch() = default;

// Frees every Choice still held: those returned through the fifo, an unread mailbox entry, and the
// three audio-side pointers.
CabinetSwitch::~CabinetSwitch()
{
    freeRetired();
    delete mailbox.exchange (nullptr);
    delete current;
    delete outgoing;
    delete waitingToRetire;
}

void CabinetSwitch::prepare (double rate, int blockSize, const std::vector<float>& response)
{
    freeRetired();
    delete mailbox.exchange (nullptr);
    delete outgoing;
    delete waitingToRetire;
    delete current;
    // Cleared after deletion so that a later prepare or the destructor does not delete them again.
    outgoing = waitingToRetire = current = nullptr;
    fading = false;

    sampleRate = rate;
    maxBlockSize = std::max (1, blockSize);
    // 20 ms at 48 kHz is 960 samples; the minimum of 1 keeps the step 1/fadeLength finite.
    fadeLength = std::max (1, (int) std::lround (crossfadeSeconds * rate));
    scratch.setSize (1, maxBlockSize, false, false, true);
    replay.setSize (1, maxBlockSize, false, false, true);
    // Rounded up to a power of two: 2 s at 48 kHz is 96000 samples, giving 131072.
    history.assign ((size_t) juce::nextPowerOfTwo ((int) std::ceil (historySeconds * rate)), 0.0f);
    historyWritten.store (0);
    historyStart.store (0);

    // An empty response leaves current null, which means the synthesised cabinet.
    if (! response.empty())
        current = build (response).release();
}

std::unique_ptr<CabinetSwitch::Choice> CabinetSwitch::build (const std::vector<float>& response) const
{
    auto choice = std::make_unique<Choice>();
    // A Choice without a convolution stands for the synthesised cabinet and needs no history.
    if (response.empty())
        return choice;

    juce::AudioBuffer<float> buffer (1, (int) response.size());
    std::copy (response.begin(), response.end(), buffer.getWritePointer (0));

    // Loaded before it is prepared: prepare installs the response synchronously, so the audio
    // thread's first block already runs through it.
    choice->convolution = std::make_unique<juce::dsp::Convolution>();
    choice->convolution->loadImpulseResponse (std::move (buffer), sampleRate, juce::dsp::Convolution::Stereo::no,
                                              juce::dsp::Convolution::Trim::no, juce::dsp::Convolution::Normalise::no);
    choice->convolution->prepare ({ sampleRate, (juce::uint32) maxBlockSize, 1 });

    // Run it over what the cabinet heard lately, as if it had been in use all along. The ring
    // may move on meanwhile; whatever was overwritten before it was read is not replayed.
    const auto written = historyWritten.load (std::memory_order_acquire);
    const auto capacity = (std::uint64_t) history.size();
    // Replays no more than the response's length, which is all that still affects the output, and
    // nothing before historyStart. E.g. 100000 written with a 48000-sample response starts at
    // 52000.
    auto from = std::max (historyStart.load (std::memory_order_acquire), written - std::min (written, (std::uint64_t) response.size()));
    std::vector<float> past ((size_t) (written - from));
    for (auto i = from; i < written; ++i)
        past[(size_t) (i - from)] = history[(size_t) (i % capacity)];
    // Once the audio thread has written more than the ring holds since `from`, the copy may mix
    // old and new samples. The replay is then dropped and the choice counts as fed up to
    // `written`.
    if (historyWritten.load (std::memory_order_acquire) - from > capacity)
        from = written, past.clear();

    for (size_t start = 0; start < past.size(); start += (size_t) maxBlockSize)
    {
        const auto length = std::min ((size_t) maxBlockSize, past.size() - start);
        float* channels[] = { past.data() + start };
        juce::dsp::AudioBlock<float> block (channels, 1, length);
        choice->convolution->process (juce::dsp::ProcessContextReplacing<float> (block));
    }
    // catchUp resumes feeding from here.
    choice->fedUpTo = written;
    return choice;
}

void CabinetSwitch::post (const std::vector<float>& response)
{
    // Deletion happens here, on the message thread, never inside process.
    freeRetired();
    auto choice = build (response);
    // Whatever was still waiting has never been seen by the audio thread.
    delete mailbox.exchange (choice.release(), std::memory_order_acq_rel);
}

void CabinetSwitch::freeRetired()
{
    // Takes every index the audio thread has published, deletes that Choice and clears its slot
    // for reuse.
    retiredFifo.read (retiredFifo.getNumReady()).forEach ([this] (int index)
    {
        delete retired[(size_t) index];
        retired[(size_t) index] = nullptr;
    });
}

void CabinetSwitch::retire (Choice* choice) noexcept
{
    if (choice == nullptr)
        return;
    // With all 8 slots unread, the choice is parked. process retries it at the next block and
    // takes no new choice until it is gone.
    if (retiredFifo.getFreeSpace() == 0)
    {
        waitingToRetire = choice;
        return;
    }
    retiredFifo.write (1).forEach ([this, choice] (int index) { retired[(size_t) index] = choice; });
}

void CabinetSwitch::convolve (Choice* choice, float* x, int numSamples, AmpModel& model) noexcept
{
    if (choice == nullptr || choice->convolution == nullptr)
    {
        // No Choice, or one without a convolution: the model's own cabinet runs.
        model.convolveCabinet (x, numSamples);
        return;
    }
    float* channels[] = { x };
    juce::dsp::AudioBlock<float> block (channels, 1, (size_t) numSamples);
    choice->convolution->process (juce::dsp::ProcessContextReplacing<float> (block));
}

void CabinetSwitch::remember (const float* x, int numSamples) noexcept
{
    if (history.empty())
        return;
    const auto capacity = (std::uint64_t) history.size();
    auto written = historyWritten.load (std::memory_order_relaxed);
    // The counter only grows and wraps into the ring by modulo. The release store publishes the
    // samples to build's acquire loads.
    for (int i = 0; i < numSamples; ++i, ++written)
        history[(size_t) (written % capacity)] = x[i];
    historyWritten.store (written, std::memory_order_release);
}

template <typename Feed>
void CabinetSwitch::replayHistory (std::uint64_t from, std::uint64_t to, Feed&& feed) noexcept
{
    const auto capacity = (std::uint64_t) history.size();
    auto* block = replay.getWritePointer (0);
    while (from < to)
    {
        // Blocks are at most maxBlockSize so they fit in replay and in the convolution's prepared
        // size.
        const int length = (int) std::min<std::uint64_t> ((std::uint64_t) maxBlockSize, to - from);
        for (int i = 0; i < length; ++i)
            block[i] = history[(size_t) ((from + (std::uint64_t) i) % capacity)];
        feed (block, length);
        from += (std::uint64_t) length;
    }
}

void CabinetSwitch::catchUp (Choice* choice, AmpModel& model) noexcept
{
    const auto written = historyWritten.load (std::memory_order_relaxed);
    const auto start = historyStart.load (std::memory_order_relaxed);

    if (choice->convolution == nullptr)
    {
        // The synthesised cabinet has not run meanwhile: start it over on its response's length.
        model.resetCabinet();
        // At most the last 2048 samples, the synthesised response's length, and none before
        // historyStart.
        const auto from = std::max (start, written - std::min<std::uint64_t> (written, (std::uint64_t) cabinetImpulseLength));
        replayHistory (from, written, [&model] (float* x, int n) { model.convolveCabinet (x, n); });
        return;
    }

    const auto from = std::max (start, choice->fedUpTo);
    // More than catchUpLimit (16384) samples behind, the replay is skipped to bound this block's
    // work, and the response fades in from where build left it.
    if (written - std::min (written, from) > (std::uint64_t) catchUpLimit)
        return;
    replayHistory (from, written, [choice] (float* x, int n)
    {
        float* channels[] = { x };
        juce::dsp::AudioBlock<float> block (channels, 1, (size_t) n);
        choice->convolution->process (juce::dsp::ProcessContextReplacing<float> (block));
    });
}

void CabinetSwitch::reset() noexcept
{
    // What came before belongs to another sound.
    historyStart.store (historyWritten.load (std::memory_order_relaxed), std::memory_order_release);

    // Both the current response and one still fading out are cleared.
    for (auto* choice : { current, outgoing })
        if (choice != nullptr && choice->convolution != nullptr)
            choice->convolution->reset();
}

void CabinetSwitch::process (float* x, int numSamples, AmpModel& model) noexcept
{
    // A Choice that found the fifo full is retried first.
    if (waitingToRetire != nullptr)
    {
        auto* choice = std::exchange (waitingToRetire, nullptr);
        retire (choice);
    }

    // Taking a new choice only between fades and with nothing parked keeps at most one Choice in
    // each of outgoing and waitingToRetire.
    if (! fading && waitingToRetire == nullptr)
    {
        if (auto* next = mailbox.exchange (nullptr, std::memory_order_acq_rel))
        {
            // A null current counts as the synthesised cabinet, like a Choice without a
            // convolution.
            const bool wasSynthesised = current == nullptr || current->convolution == nullptr;
            const bool isSynthesised = next->convolution == nullptr;
            outgoing = std::exchange (current, next);

            if (wasSynthesised && isSynthesised)
            {
                // The same convolution either way: nothing to fade.
                retire (std::exchange (outgoing, nullptr));
            }
            else
            {
                // Caught up before it is first heard, the new response fades in from 0 while the
                // old one keeps running.
                catchUp (next, model);
                fading = true;
                fadePosition = 0;
            }
        }
    }

    // Recorded before convolving, because the convolution overwrites x in place.
    remember (x, numSamples);

    if (! fading)
    {
        convolve (current, x, numSamples, model);
        return;
    }

    auto* old = scratch.getWritePointer (0);
    // The outgoing choice gets its own copy of the input in scratch, sized to maxBlockSize, so
    // numSamples must not exceed it.
    std::copy (x, x + numSamples, old);
    convolve (current, x, numSamples, model);
    convolve (outgoing, old, numSamples, model);

    const float step = 1.0f / (float) fadeLength;
    for (int i = 0; i < numSamples; ++i)
    {
        // With fadeLength 960, g is 1/960 at the first faded sample and 1 at the 960th.
        // fadePosition carries the fade across blocks.
        const float g = std::min (1.0f, (float) (fadePosition + 1) * step);
        x[i] = x[i] * g + old[i] * (1.0f - g);
        if (fadePosition < fadeLength)
            ++fadePosition;
    }

    // Once the fade completes, the old choice goes back for freeing and the next mailbox entry may
    // be taken.
    if (fadePosition >= fadeLength)
    {
        fading = false;
        retire (std::exchange (outgoing, nullptr));
    }
}

} // namespace larkpin
