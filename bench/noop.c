/* The cheapest program there is: linked statically, it costs what the
   kernel charges for one exec and one exit. The start-up benchmark holds
   build/bin/test against it. */
int main(void) { return 0; }
