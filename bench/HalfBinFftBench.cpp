// The stretch engine's transform against reference FFTs: HalfBinRealFft forward + inverse at
// N = 6144 (the size the engine uses at 44.1 and 48 kHz) and 5120, juce::dsp::FFT forward +
// inverse real-only at 8192 (the power of two the framework would need for the same frame),
// and FFTW's single-precision real transforms at 6144 for scale. Prints the ratios; asserts
// nothing.

#include "CpuTimeReporter.h"
#include "stretch/HalfBinRealFft.h"

#include <juce_dsp/juce_dsp.h>

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace
{
// The frame is deterministic, the same two sines for every size, so each transform sees comparable
// input.
std::vector<float> testFrame (int n)
{
    std::vector<float> x (static_cast<std::size_t> (n));
    for (int i = 0; i < n; ++i)
        x[static_cast<std::size_t> (i)] = static_cast<float> (std::sin (0.01 * i) + 0.3 * std::sin (0.37 * i));
    return x;
}

void halfBin (benchmark::State& state)
{
    const int N = static_cast<int> (state.range (0));
    larkpin::HalfBinRealFft fft;
    fft.setSize (N);
    auto x = testFrame (N);
    // Both buffers hold N floats, matching the input length; forward() writes into spectrum and
    // inverse() reads it back into y.
    std::vector<float> spectrum (static_cast<std::size_t> (N)), y (static_cast<std::size_t> (N));
    for (auto _ : state)
    {
        fft.forward (x.data(), spectrum.data());
        fft.inverse (spectrum.data(), y.data());
        // DoNotOptimize and ClobberMemory force the round trip's output to count as used, so the
        // loop cannot be removed.
        benchmark::DoNotOptimize (y.data());
        benchmark::ClobberMemory();
    }
}

void juceFft (benchmark::State& state)
{
    const int order = static_cast<int> (state.range (0));
    juce::dsp::FFT fft (order);
    const int n = 1 << order;
    const auto x = testFrame (n);
    // JUCE's real-only transforms work in place on a buffer of 2n floats.
    std::vector<float> data (static_cast<std::size_t> (2 * n));
    for (auto _ : state)
    {
        // The in-place transform overwrites the data, so the input is copied back each iteration;
        // this copy is part of the timed cost.
        std::copy (x.begin(), x.end(), data.begin());
        // true asks only for non-negative frequencies, the half the inverse transform needs.
        fft.performRealOnlyForwardTransform (data.data(), true);
        fft.performRealOnlyInverseTransform (data.data());
        benchmark::DoNotOptimize (data.data());
        benchmark::ClobberMemory();
    }
}

void fftwReal (benchmark::State& state)
{
    const int n = static_cast<int> (state.range (0));
    auto* x = fftwf_alloc_real (static_cast<std::size_t> (n));
    auto* y = fftwf_alloc_real (static_cast<std::size_t> (n));
    auto* spectrum = fftwf_alloc_complex (static_cast<std::size_t> (n / 2 + 1));
    const auto frame = testFrame (n);
    std::copy (frame.begin(), frame.end(), x);
    // FFTW_MEASURE plans by running trial transforms, and these overwrite x; that is why the frame
    // is copied in again after planning.
    auto forward = fftwf_plan_dft_r2c_1d (n, x, spectrum, FFTW_MEASURE);
    auto inverse = fftwf_plan_dft_c2r_1d (n, spectrum, y, FFTW_MEASURE);
    std::copy (frame.begin(), frame.end(), x);
    for (auto _ : state)
    {
        // FFTW's complex-to-real transform may overwrite its input, but the forward transform
        // refills spectrum before every inverse.
        fftwf_execute (forward);
        fftwf_execute (inverse);
        benchmark::DoNotOptimize (y);
        benchmark::ClobberMemory();
    }
    // The plans are destroyed before the arrays they were made for are freed.
    fftwf_destroy_plan (forward);
    fftwf_destroy_plan (inverse);
    fftwf_free (x);
    fftwf_free (y);
    fftwf_free (spectrum);
}

} // namespace

int main (int argc, char** argv)
{
    // 8192 is included so that HalfBinRealFft can also be compared with JuceFft at the same size
    // (order 13 = 8192).
    benchmark::RegisterBenchmark ("HalfBinRealFft", halfBin)->Arg (6144)->Arg (5120)->Arg (8192)->Unit (benchmark::kMicrosecond)->MinTime (1.0);
    benchmark::RegisterBenchmark ("JuceFft", juceFft)->Arg (13)->Unit (benchmark::kMicrosecond)->MinTime (1.0);
    benchmark::RegisterBenchmark ("FftwReal", fftwReal)->Arg (6144)->Unit (benchmark::kMicrosecond)->MinTime (1.0);

    // Initialize runs after registration so that command-line filters and options apply to these
    // benchmarks.
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    // The reporter stores CPU seconds per iteration under names like "HalfBinRealFft/6144", with
    // any "/min_time" suffix removed, so the lookups below match.
    larkpin::bench::CpuTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();

    // The lookup converts seconds to microseconds; a benchmark filtered out of the run yields 0.
    auto get = [&] (const char* name) { return reporter.cpuSeconds (name) * 1.0e6; };
    const double ours = get ("HalfBinRealFft/6144"), juce = get ("JuceFft/13"), fftw = get ("FftwReal/6144");
    std::printf ("\nForward + inverse, CPU us: HalfBinRealFft 6144 %.1f, 5120 %.1f, 8192 %.1f; juce::dsp::FFT 8192 %.1f; FFTW 6144 %.1f\n",
                 ours, get ("HalfBinRealFft/5120"), get ("HalfBinRealFft/8192"), juce, fftw);
    // A ratio is printed only when both benchmarks ran, which also avoids dividing by zero.
    if (ours > 0 && juce > 0)
        std::printf ("HalfBinRealFft 6144 / juce::dsp::FFT 8192 = %.3f\n", ours / juce);
    if (ours > 0 && fftw > 0)
        std::printf ("HalfBinRealFft 6144 / FFTW 6144 = %.3f\n", ours / fftw);
    return 0;
}
