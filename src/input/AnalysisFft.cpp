/*
 * Wraps FFTW's single- and double-precision real transforms in one class template. The Fftw traits
 * map each call onto the fftwf_ or fftw_ functions, and AnalysisFft owns one time array, one
 * spectrum array, and a forward and an inverse plan built over those two arrays. Plans are created
 * and destroyed only under fftwPlannerMutex. forward and inverse just execute the stored plans in
 * place, so callers fill timeData() or spectrum() before calling them.
 */
#include "input/AnalysisFft.h"

#include <fftw3.h>

#include <algorithm>
#include <new>

namespace larkpin
{
namespace
{
// The two FFTW precisions behind one interface.
template <typename Sample>
struct Fftw;

template <>
struct Fftw<float>
{
    using Complex = fftwf_complex;
    static float* allocReal (size_t n) { return fftwf_alloc_real (n); }
    static Complex* allocComplex (size_t n) { return fftwf_alloc_complex (n); }
    static void release (void* p) { fftwf_free (p); }
    static void* planForward (int n, float* in, Complex* out) { return fftwf_plan_dft_r2c_1d (n, in, out, FFTW_ESTIMATE); }
    static void* planInverse (int n, Complex* in, float* out) { return fftwf_plan_dft_c2r_1d (n, in, out, FFTW_ESTIMATE); }
    static void destroy (void* plan) { fftwf_destroy_plan (static_cast<fftwf_plan> (plan)); }
    static void execute (void* plan) { fftwf_execute (static_cast<fftwf_plan> (plan)); }
};

template <>
struct Fftw<double>
{
    using Complex = fftw_complex;
    static double* allocReal (size_t n) { return fftw_alloc_real (n); }
    static Complex* allocComplex (size_t n) { return fftw_alloc_complex (n); }
    static void release (void* p) { fftw_free (p); }
    static void* planForward (int n, double* in, Complex* out) { return fftw_plan_dft_r2c_1d (n, in, out, FFTW_ESTIMATE); }
    static void* planInverse (int n, Complex* in, double* out) { return fftw_plan_dft_c2r_1d (n, in, out, FFTW_ESTIMATE); }
    static void destroy (void* plan) { fftw_destroy_plan (static_cast<fftw_plan> (plan)); }
    static void execute (void* plan) { fftw_execute (static_cast<fftw_plan> (plan)); }
};
} // namespace

std::mutex& fftwPlannerMutex()
{
    static std::mutex mutex;
    return mutex;
}

template <typename Sample>
AnalysisFft<Sample>::AnalysisFft (int size) : n (size)
{
    using Api = Fftw<Sample>;
    std::lock_guard<std::mutex> lock (fftwPlannerMutex());

    // Both arrays come from FFTW's aligned allocators. bins views the same memory as std::complex,
    // whose layout matches FFTW's pair of real and imaginary values.
    auto* complexBins = Api::allocComplex ((size_t) numBins());
    time = Api::allocReal ((size_t) n);
    bins = reinterpret_cast<std::complex<Sample>*> (complexBins);

    if (time != nullptr && bins != nullptr)
    {
        // FFTW_ESTIMATE plans without trial runs, so planning leaves the arrays' contents alone;
        // they are still zeroed below before first use.
        forwardPlan = Api::planForward (n, time, complexBins);
        inversePlan = Api::planInverse (n, complexBins, time);
    }

    // Any failed allocation or plan undoes whatever did succeed and surfaces as std::bad_alloc, so
    // a constructed object holds both plans.
    if (forwardPlan == nullptr || inversePlan == nullptr)
    {
        if (forwardPlan != nullptr) Api::destroy (forwardPlan);
        if (inversePlan != nullptr) Api::destroy (inversePlan);
        Api::release (time);
        Api::release (bins);
        throw std::bad_alloc();
    }

    std::fill (time, time + n, Sample (0));
    std::fill (bins, bins + numBins(), std::complex<Sample>());
}

template <typename Sample>
AnalysisFft<Sample>::~AnalysisFft()
{
    using Api = Fftw<Sample>;
    std::lock_guard<std::mutex> lock (fftwPlannerMutex());
    Api::destroy (forwardPlan);
    Api::destroy (inversePlan);
    Api::release (time);
    Api::release (bins);
}

template <typename Sample>
void AnalysisFft<Sample>::forward() noexcept
{
    Fftw<Sample>::execute (forwardPlan);
}

template <typename Sample>
void AnalysisFft<Sample>::inverse() noexcept
{
    Fftw<Sample>::execute (inversePlan);
}

template class AnalysisFft<float>;
template class AnalysisFft<double>;

int nextPowerOfTwo (int value)
{
    // Doubling stops at 2^30, so n never overflows an int: 1000 gives 1024, 0 or 1 gives 1, and
    // anything above 2^30 gives 2^30.
    int n = 1;
    while (n < value && n < (1 << 30))
        n *= 2;
    return n;
}

} // namespace larkpin
