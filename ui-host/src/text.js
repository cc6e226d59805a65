// Small text helpers shared by the page's messages.

// A value written inside a message: between double quotes, with quotes,
// backslashes and control characters escaped.
export function quote(value) {
  return JSON.stringify(String(value));
}

// What a failed call is shown as. Commands reject with the error string itself;
// library code rejects with Error objects.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}
