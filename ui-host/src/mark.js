// Imported first by the entry module: marks when the page's module began to run.
performance.mark('quarn:module-start');
