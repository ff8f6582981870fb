// torvek-app: one executable, several roles chosen by the command line.
#include <exception>
#include <iostream>

#include <nlohmann/json.hpp>

#include "mini_torvek/shell/product.hpp"

int main() {
    try {
        mini_torvek::identity();
        std::cout << mini_torvek::window_title() << '\n';
        return 0;
    } catch (const std::exception& ex) {
        std::cerr << ex.what() << '\n';
        return 1;
    }
}
