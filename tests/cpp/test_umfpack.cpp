// UMFPACK backend: coordinate and compressed-column matrices, the record layer,
// the solver object and the LU wrapper, all on the real library.
#include <gtest/gtest.h>

#include <suitesparse/umfpack.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "src/sparse_matrix.hpp"
#include "umfpack_solver/complex_solver_umfpack.hpp"
#include "umfpack_solver/num_coo_matrix.hpp"
#include "umfpack_solver/num_csc_matrix.hpp"
#include "umfpack_solver/umfpack_error.hpp"
#include "umfpack_solver/umfpack_lu.hpp"
#include "umfpack_solver/umfpack_record.hpp"

using namespace tessaline_core;

namespace {

constexpr std::size_t TWO_POW_31 = std::size_t{1} << 31;

NumCooMatrix make_coo(std::size_t nrow, std::size_t ncol, std::size_t max_nnz, Sym sym,
                      const std::vector<Triplet>& items) {
  NumCooMatrix coo = NumCooMatrix::create(nrow, ncol, max_nnz, sym).value();
  for (const Triplet& t : items) EXPECT_TRUE(coo.put(t.row, t.col, t.value).ok());
  return coo;
}

NumCooMatrix make_coo(std::size_t n, const std::vector<Triplet>& items, Sym sym = Sym::No) {
  return make_coo(n, n, items.size(), sym, items);
}

// Dense y = A x from the stored entries of A; the oracle for every residual here.
ComplexVector dense_product(const SparseMatrix& a, const ComplexVector& x) {
  ComplexVector y(a.rows(), Complex(0.0, 0.0));
  for (std::size_t j = 0; j < a.cols(); ++j) {
    const ColumnView column = a.column_entries(j);
    for (std::size_t k = 0; k < column.size(); ++k) y[column.rows[k]] += column.values[k] * x[j];
  }
  return y;
}

double norm2(const ComplexVector& v) {
  double sum = 0.0;
  for (Complex z : v) sum += std::norm(z);
  return std::sqrt(sum);
}

double relative_residual(const SparseMatrix& a, const ComplexVector& x, const ComplexVector& b) {
  ComplexVector r = dense_product(a, x);
  for (std::size_t i = 0; i < r.size(); ++i) r[i] -= b[i];
  return norm2(r) / norm2(b);
}

ComplexVector random_vector(std::size_t n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  ComplexVector v(n);
  for (Complex& z : v) z = Complex(unit(rng), unit(rng));
  return v;
}

// Sum of the items at each position: what the conversion must store.
std::map<std::pair<std::size_t, std::size_t>, Complex> summed_positions(const std::vector<Triplet>& items) {
  std::map<std::pair<std::size_t, std::size_t>, Complex> sums;
  for (const Triplet& t : items) sums[{t.row, t.col}] += t.value;
  return sums;
}

void expect_csc_holds(const NumCscMatrix& csc, const std::vector<Triplet>& items) {
  const auto sums = summed_positions(items);
  const auto& cp = csc.col_pointers();
  ASSERT_EQ(cp.size(), csc.ncol() + 1);
  EXPECT_EQ(cp.front(), 0);
  EXPECT_EQ(static_cast<std::size_t>(cp.back()), sums.size());
  EXPECT_EQ(csc.row_indices().size(), items.size());
  EXPECT_EQ(csc.values().size(), items.size());
  for (std::size_t j = 0; j < csc.ncol(); ++j) {
    ASSERT_LE(cp[j], cp[j + 1]);
    for (auto p = static_cast<std::size_t>(cp[j]); p < static_cast<std::size_t>(cp[j + 1]); ++p) {
      const auto i = static_cast<std::size_t>(csc.row_indices()[p]);
      if (p > static_cast<std::size_t>(cp[j])) {
        EXPECT_LT(csc.row_indices()[p - 1], csc.row_indices()[p]);
      }
      const auto it = sums.find({i, j});
      ASSERT_NE(it, sums.end()) << "stored (" << i << ", " << j << ") was never put";
      EXPECT_EQ(csc.values()[p], it->second) << "at (" << i << ", " << j << ")";
    }
  }
}

// Random items on a small grid so that positions repeat, with one pair that cancels exactly.
std::vector<Triplet> random_items(std::size_t nrow, std::size_t ncol, std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::size_t> row(0, nrow - 1);
  std::uniform_int_distribution<std::size_t> col(0, ncol - 1);
  std::uniform_int_distribution<int> small(-4, 4);
  std::vector<Triplet> items;
  for (std::size_t k = 0; k < count; ++k) {
    items.push_back({row(rng), col(rng), Complex(small(rng), small(rng))});
  }
  items.push_back({nrow - 1, 0, Complex(2.5, -1.0)});
  items.push_back({nrow - 1, 0, Complex(-2.5, 1.0)});
  return items;
}

}  // namespace

// ---------------------------------------------------------------- NumCooMatrix

TEST(NumCooMatrix, CreateChecksShapeCapacityAndTheThirtyTwoBitLimit) {
  struct Case {
    std::size_t nrow, ncol, max_nnz;
    const char* message;
  };
  const Case cases[] = {
      {0, 3, 5, "nrow must be ≥ 1"},
      {0, 0, 0, "nrow must be ≥ 1"},
      {3, 0, 5, "ncol must be ≥ 1"},
      {3, 3, 0, "max_nnz must be ≥ 1"},
      {TWO_POW_31, 3, 1, "nrow must be < 2^31 (UMFPACK uses 32-bit indices)"},
      {3, TWO_POW_31, 1, "ncol must be < 2^31 (UMFPACK uses 32-bit indices)"},
      {3, 3, TWO_POW_31, "max_nnz must be < 2^31 (UMFPACK uses 32-bit indices)"},
  };
  for (const Case& c : cases) {
    const auto coo = NumCooMatrix::create(c.nrow, c.ncol, c.max_nnz, Sym::No);
    ASSERT_FALSE(coo.ok()) << c.message;
    EXPECT_EQ(coo.message(), c.message);
  }
}

TEST(NumCooMatrix, LargestThirtyTwoBitOrderStoresItsLastIndexExactly) {
  const std::size_t last = TWO_POW_31 - 1;
  NumCooMatrix coo = NumCooMatrix::create(last, last, 1, Sym::No).value();
  ASSERT_TRUE(coo.put(last - 1, last - 1, Complex(1.0, 2.0)).ok());
  EXPECT_EQ(coo.indices_i()[0], 2147483646);
  EXPECT_EQ(coo.indices_j()[0], 2147483646);
  EXPECT_EQ(coo.put(last, 0, 1.0).message(), "COO matrix: index of row is outside range");
}

TEST(NumCooMatrix, PutChecksInOrderAndLeavesTheMatrixUnchangedOnFailure) {
  struct Case {
    Sym sym;
    std::size_t prefill;  // items put before the tested one; capacity is 2
    std::size_t i, j;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {Sym::No, 0, 3, 0, "COO matrix: index of row is outside range"},
      {Sym::No, 2, 3, 9, "COO matrix: index of row is outside range"},
      {Sym::No, 0, 0, 3, "COO matrix: index of column is outside range"},
      {Sym::No, 2, 1, 1, "COO matrix: max number of items has been reached"},
      {Sym::YesLower, 2, 0, 1, "COO matrix: max number of items has been reached"},
      {Sym::YesLower, 0, 0, 1, "COO matrix: j > i is incorrect for lower triangular storage"},
      {Sym::YesLower, 0, 2, 1, nullptr},
      {Sym::YesUpper, 0, 1, 0, "COO matrix: j < i is incorrect for upper triangular storage"},
      {Sym::YesUpper, 0, 1, 2, nullptr},
      {Sym::YesFull, 0, 2, 0, nullptr},
      {Sym::No, 1, 2, 2, nullptr},
  };
  for (const Case& c : cases) {
    NumCooMatrix coo = NumCooMatrix::create(3, 3, 2, c.sym).value();
    for (std::size_t k = 0; k < c.prefill; ++k) ASSERT_TRUE(coo.put(1, 1, Complex(7.0, 0.0)).ok());
    const Status put = coo.put(c.i, c.j, Complex(1.0, -1.0));
    if (c.message == nullptr) {
      ASSERT_TRUE(put.ok()) << put.message();
      EXPECT_EQ(coo.nnz(), c.prefill + 1);
      EXPECT_EQ(coo.indices_i()[c.prefill], static_cast<std::int32_t>(c.i));
      EXPECT_EQ(coo.indices_j()[c.prefill], static_cast<std::int32_t>(c.j));
      EXPECT_EQ(coo.values()[c.prefill], Complex(1.0, -1.0));
    } else {
      ASSERT_FALSE(put.ok());
      EXPECT_EQ(put.message(), c.message);
      EXPECT_EQ(coo.nnz(), c.prefill);
    }
  }
}

// ---------------------------------------------------------------- NumCscMatrix

TEST(NumCscMatrix, RepeatedPositionIsSummedWhileTheListsKeepTheItemCount) {
  const NumCscMatrix csc = NumCscMatrix::from_coo(make_coo(1, {{0, 0, 1.0}, {0, 0, 2.0}})).value();
  EXPECT_EQ(csc.col_pointers(), (std::vector<std::int32_t>{0, 1}));
  ASSERT_EQ(csc.row_indices().size(), 2u);
  EXPECT_EQ(csc.row_indices()[0], 0);
  EXPECT_EQ(csc.values()[0], Complex(3.0, 0.0));
}

TEST(NumCscMatrix, RowsComeOutAscendingWhateverTheInputOrder) {
  const NumCscMatrix csc =
      NumCscMatrix::from_coo(make_coo(3, {{2, 0, 20.0}, {0, 0, Complex(0.0, 1.0)}, {1, 0, 10.0}})).value();
  EXPECT_EQ(csc.col_pointers(), (std::vector<std::int32_t>{0, 3, 3, 3}));
  EXPECT_EQ(csc.row_indices(), (std::vector<std::int32_t>{0, 1, 2}));
  EXPECT_EQ(csc.values(), (ComplexVector{Complex(0.0, 1.0), 10.0, 20.0}));
  // The packed form UMFPACK reads: real and imaginary parts interleaved.
  EXPECT_EQ(csc.packed_values()[0], 0.0);
  EXPECT_EQ(csc.packed_values()[1], 1.0);
  EXPECT_EQ(csc.packed_values()[2], 10.0);
}

TEST(NumCscMatrix, RandomItemsWithRepeatsConvertAndRefillToTheirSums) {
  struct Case {
    std::size_t nrow, ncol, count;
  };
  const Case cases[] = {{1, 1, 6}, {7, 5, 40}, {4, 9, 25}, {12, 12, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.nrow) + "x" + std::to_string(c.ncol));
    const auto first = random_items(c.nrow, c.ncol, c.count, 11);
    const auto second = random_items(c.nrow, c.ncol, c.count, 12);
    NumCscMatrix csc = NumCscMatrix::from_coo(make_coo(c.nrow, c.ncol, first.size(), Sym::No, first)).value();
    expect_csc_holds(csc, first);
    // A refill reuses the work lists: nothing of the first matrix may leak into it.
    ASSERT_TRUE(csc.update_from_coo(make_coo(c.nrow, c.ncol, second.size(), Sym::No, second)).ok());
    expect_csc_holds(csc, second);
  }
}

TEST(NumCscMatrix, EntriesThatSumToZeroStayStored) {
  const NumCscMatrix csc =
      NumCscMatrix::from_coo(make_coo(2, {{1, 1, Complex(1.0, 2.0)}, {1, 1, Complex(-1.0, -2.0)}})).value();
  EXPECT_EQ(csc.col_pointers(), (std::vector<std::int32_t>{0, 0, 1}));
  EXPECT_EQ(csc.row_indices()[0], 1);
  EXPECT_EQ(csc.values()[0], Complex(0.0, 0.0));
}

TEST(NumCscMatrix, FromCooWithoutItemsFails) {
  const NumCooMatrix empty = NumCooMatrix::create(3, 3, 4, Sym::No).value();
  EXPECT_EQ(NumCscMatrix::from_coo(empty).message(), "COO to CSC requires nnz > 0");
}

TEST(NumCscMatrix, UpdateFromAnotherShapeFailsAndKeepsTheMatrix) {
  const std::vector<Triplet> base = {{0, 0, 1.0}, {1, 1, 2.0}, {2, 0, 3.0}};
  struct Case {
    std::size_t nrow, ncol;
    Sym sym;
    std::vector<Triplet> items;
    const char* message;
  };
  const Case cases[] = {
      {3, 3, Sym::YesFull, base, "coo.symmetric must be equal to csc.symmetric"},
      {4, 3, Sym::No, base, "coo.nrow must be equal to csc.nrow"},
      {3, 4, Sym::No, base, "coo.ncol must be equal to csc.ncol"},
      {3, 3, Sym::No, {{0, 0, 1.0}, {1, 1, 2.0}},
       "coo.nnz must be equal to nnz(dup) = csc.row_indices.len() = csc.values.len()"},
      {4, 4, Sym::YesLower, {{0, 0, 1.0}}, "coo.symmetric must be equal to csc.symmetric"},
  };
  NumCscMatrix csc = NumCscMatrix::from_coo(make_coo(3, base)).value();
  for (const Case& c : cases) {
    const NumCooMatrix other = make_coo(c.nrow, c.ncol, c.items.size(), c.sym, c.items);
    EXPECT_EQ(csc.update_from_coo(other).message(), c.message);
    expect_csc_holds(csc, base);
  }
}

// ---------------------------------------------------------------- status codes

TEST(UmfpackErrorCode, EveryStatusHasItsMessage) {
  const std::pair<std::int32_t, const char*> table[] = {
      {1, "Error(1): Matrix is singular"},
      {2, "Error(2): The determinant is nonzero, but smaller than allowed"},
      {3, "Error(3): The determinant is larger than allowed"},
      {-1, "Error(-1): Not enough memory"},
      {-3, "Error(-3): Invalid numeric object"},
      {-4, "Error(-4): Invalid symbolic object"},
      {-5, "Error(-5): Argument missing"},
      {-6, "Error(-6): Nrow or ncol must be greater than zero"},
      {-8, "Error(-8): Invalid matrix"},
      {-11, "Error(-11): Different pattern"},
      {-13, "Error(-13): Invalid system"},
      {-15, "Error(-15): Invalid permutation"},
      {-17, "Error(-17): Failed to save/load file"},
      {-18, "Error(-18): Ordering method failed"},
      {-911, "Error(-911): An internal error has occurred"},
      {100000, "UMFPACK failed due to NULL POINTER error"},
      {200000, "UMFPACK failed due to MALLOC error"},
      {300000, "UMFPACK failed due to VERSION error"},
      {400000, "UMFPACK is not AVAILABLE"},
      {500000, "UMFPACK failed because INITIALIZATION is needed"},
      {600000, "UMFPACK failed because FACTORIZATION is needed"},
      {700000, "UMFPACK failed because INITIALIZATION has been completed already"},
      {0, "Error: unknown error returned by c-code (UMFPACK)"},
      {4, "Error: unknown error returned by c-code (UMFPACK)"},
      {-2, "Error: unknown error returned by c-code (UMFPACK)"},
      {-912, "Error: unknown error returned by c-code (UMFPACK)"},
      {800000, "Error: unknown error returned by c-code (UMFPACK)"},
  };
  for (const auto& [code, message] : table) EXPECT_EQ(handle_umfpack_error_code(code), message) << code;
  // UMFPACK's own numbering of the codes the table names.
  EXPECT_EQ(UMFPACK_WARNING_singular_matrix, 1);
  EXPECT_EQ(UMFPACK_ERROR_different_pattern, -11);
  EXPECT_EQ(UMFPACK_ERROR_ordering_failed, -18);
  EXPECT_EQ(UMFPACK_ERROR_internal_error, -911);
}

// ---------------------------------------------------------------- record layer

namespace {

// The 2 x 2 matrix [[2, 1], [1, 3]] and, with the same pattern, the singular [[1, 1], [1, 1]].
struct RecordMatrices {
  std::vector<std::int32_t> cp{0, 2, 4};
  std::vector<std::int32_t> ri{0, 1, 0, 1};
  std::vector<double> regular{2, 0, 1, 0, 1, 0, 3, 0};
  std::vector<double> singular{1, 0, 1, 0, 1, 0, 1, 0};
  std::vector<std::int32_t> bad_cp{0, 3, 2};  // column pointers that decrease
};

struct RecordOwner {
  UmfpackRecord* record = complex_solver_umfpack_new();
  ~RecordOwner() { complex_solver_umfpack_drop(record); }
};

}  // namespace

TEST(UmfpackRecord, GuardsAndLibraryStatuses) {
  const RecordMatrices m;
  double x[4] = {0, 0, 0, 0};
  const double b[4] = {1, 0, 1, 0};
  auto init = [&](UmfpackRecord* r, std::int32_t n, const std::int32_t* cp, const double* values) {
    return complex_solver_umfpack_initialize(r, 1, 1, 0, 0, n, cp, m.ri.data(), values);
  };
  auto numeric = [&](UmfpackRecord* r, const double* values) {
    return complex_solver_umfpack_factorize(r, 0, 0, m.cp.data(), m.ri.data(), values);
  };
  auto solve = [&](UmfpackRecord* r) {
    return complex_solver_umfpack_solve(r, x, b, m.cp.data(), m.ri.data(), m.regular.data(), 0);
  };
  struct Case {
    const char* name;
    std::function<std::int32_t(UmfpackRecord*)> steps;  // returns the status of the last step
    std::int32_t expected;
  };
  const Case cases[] = {
      {"initialize null record", [&](UmfpackRecord*) { return init(nullptr, 2, m.cp.data(), m.regular.data()); },
       100000},
      {"factorize null record", [&](UmfpackRecord*) { return numeric(nullptr, m.regular.data()); }, 100000},
      {"solve null record", [&](UmfpackRecord*) { return solve(nullptr); }, 100000},
      {"factorize before initialize", [&](UmfpackRecord* r) { return numeric(r, m.regular.data()); }, 500000},
      {"solve before factorize",
       [&](UmfpackRecord* r) {
         EXPECT_EQ(init(r, 2, m.cp.data(), m.regular.data()), 0);
         return solve(r);
       },
       600000},
      {"initialize twice",
       [&](UmfpackRecord* r) {
         EXPECT_EQ(init(r, 2, m.cp.data(), m.regular.data()), 0);
         return init(r, 2, m.cp.data(), m.regular.data());
       },
       700000},
      {"order zero", [&](UmfpackRecord* r) { return init(r, 0, m.cp.data(), m.regular.data()); },
       UMFPACK_ERROR_n_nonpositive},
      {"missing column pointers", [&](UmfpackRecord* r) { return init(r, 2, nullptr, m.regular.data()); },
       UMFPACK_ERROR_argument_missing},
      {"decreasing column pointers", [&](UmfpackRecord* r) { return init(r, 2, m.bad_cp.data(), m.regular.data()); },
       UMFPACK_ERROR_invalid_matrix},
      {"singular matrix",
       [&](UmfpackRecord* r) {
         EXPECT_EQ(init(r, 2, m.cp.data(), m.singular.data()), 0);
         return numeric(r, m.singular.data());
       },
       UMFPACK_WARNING_singular_matrix},
      {"regular matrix solved",
       [&](UmfpackRecord* r) {
         EXPECT_EQ(init(r, 2, m.cp.data(), m.regular.data()), 0);
         EXPECT_EQ(numeric(r, m.regular.data()), 0);
         return solve(r);
       },
       0},
  };
  for (const Case& c : cases) {
    RecordOwner owner;
    ASSERT_NE(owner.record, nullptr);
    EXPECT_EQ(c.steps(owner.record), c.expected) << c.name;
  }
  complex_solver_umfpack_drop(nullptr);
}

TEST(UmfpackRecord, SolvesInPackedComplexFormAndRefactorisesWithTheSameAnalysis) {
  // [[2, i], [1, 3]] x = [2 + i, 4] has x = [1, 1]; then [[1, 0], [0, 2]] on the same pattern.
  const std::vector<std::int32_t> cp{0, 2, 4};
  const std::vector<std::int32_t> ri{0, 1, 0, 1};
  const std::vector<double> first{2, 0, 1, 0, 0, 1, 3, 0};
  const std::vector<double> second{1, 0, 0, 0, 0, 0, 2, 0};
  RecordOwner owner;
  UmfpackRecord* r = owner.record;
  ASSERT_EQ(complex_solver_umfpack_initialize(r, 1, 1, 0, 0, 2, cp.data(), ri.data(), first.data()), 0);
  ASSERT_EQ(complex_solver_umfpack_factorize(r, 1, 0, cp.data(), ri.data(), first.data()), 0);
  // det = 6 - i, reported as mantissa * 10^exponent.
  const Complex det = r->determinant_mantissa * std::pow(10.0, r->determinant_exponent);
  EXPECT_NEAR(det.real(), 6.0, 1e-13);
  EXPECT_NEAR(det.imag(), -1.0, 1e-13);
  double x[4] = {0, 0, 0, 0};
  const double b[4] = {2, 1, 4, 0};
  ASSERT_EQ(complex_solver_umfpack_solve(r, x, b, cp.data(), ri.data(), first.data(), 0), 0);
  for (double part : {x[0] - 1, x[1], x[2] - 1, x[3]}) EXPECT_NEAR(part, 0.0, 1e-14);
  ASSERT_EQ(complex_solver_umfpack_factorize(r, 0, 0, cp.data(), ri.data(), second.data()), 0);
  ASSERT_EQ(complex_solver_umfpack_solve(r, x, b, cp.data(), ri.data(), second.data(), 0), 0);
  for (double part : {x[0] - 2, x[1] - 1, x[2] - 2, x[3]}) EXPECT_NEAR(part, 0.0, 1e-14);
}

// ---------------------------------------------------------------- ComplexSolverUMFPACK

TEST(ComplexSolverUMFPACK, FirstFactorizationChecksTheMatrix) {
  struct Case {
    NumCooMatrix coo;
    const char* message;
  };
  const Case cases[] = {
      {make_coo(2, 3, 1, Sym::No, {{0, 0, 1.0}}), "the matrix must be square"},
      {make_coo(3, 3, 2, Sym::No, {}), "the COO matrix must have at least one non-zero value"},
      {make_coo(2, 2, 1, Sym::YesLower, {{1, 0, 1.0}}), "UMFPACK requires Sym::YesFull for symmetric matrices"},
      {make_coo(2, 2, 1, Sym::YesUpper, {{0, 1, 1.0}}), "UMFPACK requires Sym::YesFull for symmetric matrices"},
      {make_coo(2, {{0, 0, 1.0}, {0, 1, 1.0}, {1, 0, 1.0}, {1, 1, 1.0}}), "Error(1): Matrix is singular"},
  };
  for (const Case& c : cases) {
    ComplexSolverUMFPACK solver = ComplexSolverUMFPACK::create().value();
    const Status factored = solver.factorize(c.coo);
    ASSERT_FALSE(factored.ok()) << c.message;
    EXPECT_EQ(factored.message(), c.message);
    EXPECT_FALSE(solver.factorized());
  }
}

TEST(ComplexSolverUMFPACK, LaterFactorizationsMustKeepTheShape) {
  const std::vector<Triplet> base = {{0, 0, 4.0}, {1, 1, 5.0}, {2, 2, 6.0}, {0, 2, 1.0}};
  struct Case {
    NumCooMatrix coo;
    const char* message;
  };
  const Case cases[] = {
      {make_coo(3, base, Sym::YesFull), "subsequent factorizations must use the same matrix (symmetric differs)"},
      {make_coo(4, base), "subsequent factorizations must use the same matrix (ndim differs)"},
      {make_coo(3, {{0, 0, 4.0}, {1, 1, 5.0}, {2, 2, 6.0}}), "subsequent factorizations must use the same matrix (nnz differs)"},
      {make_coo(3, 4, 4, Sym::No, base), "coo.ncol must be equal to csc.ncol"},
      // Same shape and item count, but an entry moved: the symbolic analysis no longer fits.
      {make_coo(3, {{0, 0, 4.0}, {1, 1, 5.0}, {2, 2, 6.0}, {2, 0, 1.0}}), "Error(-11): Different pattern"},
  };
  for (const Case& c : cases) {
    ComplexSolverUMFPACK solver = ComplexSolverUMFPACK::create().value();
    ASSERT_TRUE(solver.factorize(make_coo(3, base)).ok());
    EXPECT_EQ(solver.factorize(c.coo).message(), c.message);
  }
}

TEST(ComplexSolverUMFPACK, RefactorizationReplacesTheNumericFactors) {
  ComplexSolverUMFPACK solver = ComplexSolverUMFPACK::create().value();
  ASSERT_TRUE(solver.factorize(make_coo(2, {{0, 0, 2.0}, {1, 1, 4.0}, {0, 1, 0.5}, {0, 1, 0.5}})).ok());
  // Same pattern and item count, new values; the repeated items cancel to a stored zero.
  ASSERT_TRUE(solver.factorize(make_coo(2, {{0, 0, 1.0}, {1, 1, Complex(0.0, 1.0)}, {0, 1, -1.0}, {0, 1, 1.0}})).ok());
  ComplexVector x(2);
  const ComplexVector b = {Complex(2.0, 0.0), Complex(0.0, 3.0)};
  ASSERT_TRUE(solver.solve(x, b, false).ok());
  EXPECT_NEAR(std::abs(x[0] - Complex(2.0, 0.0)), 0.0, 1e-14);
  EXPECT_NEAR(std::abs(x[1] - Complex(3.0, 0.0)), 0.0, 1e-14);
}

TEST(ComplexSolverUMFPACK, SolveChecksStateAndLengths) {
  ComplexSolverUMFPACK solver = ComplexSolverUMFPACK::create().value();
  ComplexVector x3(3), x2(2);
  const ComplexVector b3(3, 1.0), b2(2, 1.0);
  EXPECT_EQ(solver.solve(x3, b3, false).message(), "the function factorize must be called before solve");
  ASSERT_TRUE(solver.factorize(make_coo(3, {{0, 0, 1.0}, {1, 1, 1.0}, {2, 2, 1.0}})).ok());
  EXPECT_EQ(solver.solve(x2, b2, false).message(), "the dimension of the vector of unknown values x is incorrect");
  EXPECT_EQ(solver.solve(x3, b2, false).message(), "the dimension of the right-hand side vector is incorrect");
  ASSERT_TRUE(solver.solve(x3, b3, false).ok());
  EXPECT_EQ(x3, b3);
}

TEST(ComplexSolverUMFPACK, SettingsReachUmfpackControls) {
  // A symmetric pattern with a strong diagonal: the automatic strategy picks the
  // symmetric one, so forcing the unsymmetric strategy is visible in UMFPACK's report.
  const std::vector<Triplet> items = {{0, 0, 4.0}, {1, 0, 1.0}, {0, 1, 1.0}, {1, 1, 4.0},
                                      {2, 1, 1.0}, {1, 2, 1.0}, {2, 2, 4.0}};
  struct Case {
    UmfpackSettings settings;
    double ordering_used, strategy_used, scaling_used;
  };
  const Case cases[] = {
      {{}, UMFPACK_ORDERING_AMD, UMFPACK_STRATEGY_SYMMETRIC, UMFPACK_SCALE_SUM},
      {{UmfpackOrdering::None, UmfpackScaling::Max, true, false, false}, UMFPACK_ORDERING_NONE,
       UMFPACK_STRATEGY_UNSYMMETRIC, UMFPACK_SCALE_MAX},
      {{UmfpackOrdering::Amd, UmfpackScaling::None, false, false, false}, UMFPACK_ORDERING_AMD,
       UMFPACK_STRATEGY_SYMMETRIC, UMFPACK_SCALE_NONE},
  };
  for (const Case& c : cases) {
    ComplexSolverUMFPACK solver = ComplexSolverUMFPACK::create().value();
    ASSERT_TRUE(solver.factorize(make_coo(3, items), c.settings).ok());
    EXPECT_EQ(solver.record().ordering_used, c.ordering_used);
    EXPECT_EQ(solver.record().strategy_used, c.strategy_used);
    EXPECT_EQ(solver.record().scaling_used, c.scaling_used);
    EXPECT_EQ(solver.record().control[UMFPACK_PRL], 0.0);
    ComplexVector x(3);
    const ComplexVector b = {Complex(5.0, 0.0), Complex(6.0, 0.0), Complex(5.0, 0.0)};
    ASSERT_TRUE(solver.solve(x, b, false).ok());
    for (Complex xi : x) EXPECT_NEAR(std::abs(xi - 1.0), 0.0, 1e-14);
  }
}

// ---------------------------------------------------------------- UmfpackLu

TEST(UmfpackLu, FactorFailures) {
  const ComplexVector ones(2, 1.0);
  struct Case {
    SparseMatrix m;
    const char* message;
  };
  const Case cases[] = {
      {SparseMatrix::zeros(2, 3), "LU factorization requires a square matrix"},
      {SparseMatrix::zeros(3, 3), "max_nnz must be ≥ 1"},
      {SparseMatrix::zeros(0, 0), "nrow must be ≥ 1"},
      {SparseMatrix::from_triplets(2, 2, {{0, 0, 1.0}, {0, 1, 1.0}, {1, 0, 1.0}, {1, 1, 1.0}}),
       "Error(1): Matrix is singular"},
      // A structurally singular matrix: its second column is empty.
      {SparseMatrix::from_triplets(2, 2, {{0, 0, 1.0}, {1, 0, 1.0}}), "Error(1): Matrix is singular"},
  };
  for (const Case& c : cases) {
    const auto lu = UmfpackLu::factor(c.m);
    ASSERT_FALSE(lu.ok()) << c.message;
    EXPECT_EQ(lu.message(), c.message);
  }
}

TEST(UmfpackLu, SolveChecksTheRightHandSideLength) {
  UmfpackLu lu = UmfpackLu::factor(SparseMatrix::diagonal(ComplexVector{1.0, 2.0, 3.0})).value();
  EXPECT_EQ(lu.size(), 3u);
  EXPECT_EQ(lu.solve(ComplexVector(2, 1.0)).message(), "right-hand side length does not match LU size");
  EXPECT_EQ(lu.solve(ComplexVector(4, 1.0)).message(), "right-hand side length does not match LU size");
}

namespace {

// Random sparse complex matrix with about density*n*n entries off the diagonal;
// the diagonal is either strengthened (dominant) or left out (pivoting needed,
// a shifted cycle keeps the matrix regular).
SparseMatrix random_sparse(std::size_t n, double density, bool dominant, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::bernoulli_distribution keep(density);
  std::vector<Triplet> t;
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < n; ++i) {
      if (i != j && keep(rng)) t.push_back({i, j, Complex(unit(rng), unit(rng))});
    }
    if (dominant) {
      t.push_back({j, j, Complex(4.0 + unit(rng), unit(rng))});
    } else {
      t.push_back({(j + 1) % n, j, Complex(3.0 + unit(rng), unit(rng))});
    }
  }
  return SparseMatrix::from_triplets(n, n, std::move(t));
}

}  // namespace

TEST(UmfpackLu, RandomSparseSystemsAreSolvedToRoundOff) {
  struct Case {
    std::size_t n;
    double density;
    bool dominant;
  };
  const Case cases[] = {{1, 0.0, true}, {2, 0.0, false}, {7, 0.3, true},  {40, 0.1, false},
                        {150, 0.03, true}, {300, 0.01, false}, {300, 0.2, true}};
  std::uint64_t seed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE("n = " + std::to_string(c.n) + (c.dominant ? " dominant" : " off-diagonal pivots"));
    const SparseMatrix a = random_sparse(c.n, c.density, c.dominant, ++seed);
    UmfpackLu lu = UmfpackLu::factor(a).value();
    std::mt19937_64 rng(seed);
    for (int k = 0; k < 3; ++k) {  // one factorisation, several right-hand sides
      const ComplexVector b = random_vector(c.n, rng);
      const ComplexVector x = lu.solve(b).value();
      EXPECT_LT(relative_residual(a, x, b), 1e-12);
    }
  }
}
